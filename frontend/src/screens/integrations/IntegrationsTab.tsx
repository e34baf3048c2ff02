// Options → Integrations: GitHub through gh on each machine, Linear with a personal API key,
// and Slack with a user and a bot token.
import { useState, type ReactNode } from "react";
import { useQueries, useQuery, useQueryClient } from "@tanstack/react-query";
import { useStore } from "zustand";
import { linearDisconnect, linearStatus } from "../../bridge/commands";
import { openExternal } from "../../bridge/links";
import { issueApi } from "../../gateway/api/issues";
import { queryKeys } from "../../gateway/keys";
import { githubStatus as parseGithub, linearStatus as parseLinear } from "../../gateway/api/screens";
import { errorText, isMethodNotFound } from "../../gateway/model/errors";
import { slackHostsStore } from "../../machines";
import { requestMachineTerminal } from "../../navigation/store";
import { LinkButton, TextButton } from "../../ui/buttons";
import { Row, Section, SteppedDialog } from "../../ui/kit";
import { isUsable, useMachines, type Machine } from "../../chats";
import { githubDialogLine, githubHint, linearHint, linearKeysPage, slackDmsTooltip, slackHint, tooOldForGithub, type GithubStatus } from "../../integrations/model";
import { LinearKeyForm, refreshIssueQueries } from "../../integrations";
import { commandError, ConnectSlackDialog, DisconnectDialog, useSlackDisconnect, useSlackStatus } from "./slack";

const linearKey = queryKeys.linearStatus();

const githubKey = (host: string) => queryKeys.issueStatus(host, "");

function useGithub(machines: Machine[]) {
  return useQueries({
    queries: machines.map((m) => ({
      queryKey: githubKey(m.id),
      queryFn: async (): Promise<GithubStatus> => {
        try {
          return parseGithub(await issueApi.status(m.id));
        } catch (err) {
          if (isMethodNotFound(err)) return { cli: "missing", login: null, repo: null, detail: tooOldForGithub };
          throw err;
        }
      },
      staleTime: 60_000,
      retry: false,
    })),
  });
}

function GithubRow() {
  const machines = useMachines().filter(isUsable);
  const queries = useGithub(machines);
  const [open, setOpen] = useState(false);
  const rows = machines.map((m, i) => ({ m, q: queries[i] }));
  const hint = githubHint(rows.map(({ m, q }) => ({ name: m.name, status: q?.data ?? null, error: q?.isError ? errorText(q.error) : null })));
  return (
    <Row label="GitHub" hint={<span title={hint.tooltip}>{hint.hint}</span>}>
      {hint.ready ? (
        <LinkButton tone="quiet" onClick={() => setOpen(true)}>
          Manage
        </LinkButton>
      ) : (
        <TextButton size={28} disabled={machines.length === 0} onClick={() => setOpen(true)}>
          Connect
        </TextButton>
      )}
      <SteppedDialog
        open={open}
        onOpenChange={setOpen}
        title="GitHub"
        description="Issues come through gh on the chat's machine, signed in with that machine's own GitHub login."
        footer={
          <TextButton size={28} onClick={() => setOpen(false)}>
            Done
          </TextButton>
        }
      >
        {rows.map(({ m, q }) => {
          const status = q?.data;
          const line = status ? githubDialogLine(status) : q?.isError ? errorText(q.error) : "Checking gh…";
          const again = status && q?.isError ? ` · couldn't re-check: ${errorText(q.error)}` : "";
          return (
            <div className="cx-list-row" key={m.id}>
              <div className="cx-list-main">
                <div className="cx-list-title">{m.name}</div>
                <div className="cx-list-sub">
                  {line}
                  {again}
                </div>
              </div>
              {status?.cli === "signed_out" ? (
                <TextButton
                  size={26}
                  onClick={() => {
                    setOpen(false);
                    requestMachineTerminal(m.id, "gh auth login --web");
                  }}
                >
                  Sign in
                </TextButton>
              ) : null}
              <TextButton size={26} disabled={q?.isFetching} onClick={() => void q?.refetch()}>
                {q?.isFetching ? "Checking…" : "Check again"}
              </TextButton>
            </div>
          );
        })}
      </SteppedDialog>
    </Row>
  );
}

function ConnectLinearDialog({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  // The form is made anew each time the dialog opens, so nothing typed is kept.
  return (
    <SteppedDialog
      open={open}
      onOpenChange={onOpenChange}
      title="Connect Linear"
      description="Use your Linear issues in chats. The key stays on this device."
      steps={[
        {
          text: "Create a personal API key in Linear.",
          body: (
            <div>
              <LinkButton onClick={() => void openExternal(linearKeysPage)}>Open Linear's API keys</LinkButton>
            </div>
          ),
        },
        {
          text: "Paste it here.",
          body: <LinearKeyForm failText={commandError} onConnected={() => onOpenChange(false)} />,
        },
      ]}
    />
  );
}

/**
 * A connectable service's row: its hint, "Finish setup" while half connected, "Disconnect"
 * (with its confirmation) once anything is connected, else "Connect" once the status is known.
 */
function ServiceRow({ service, hint, known, connected, halfway, body, disconnect, connectDialog }: {
  service: string;
  hint: ReactNode;
  known: boolean;
  connected: boolean;
  halfway: boolean;
  body: string;
  disconnect: () => Promise<void>;
  connectDialog: (open: boolean, onOpenChange: (open: boolean) => void) => ReactNode;
}) {
  const [connectOpen, setConnectOpen] = useState(false);
  const [disconnectOpen, setDisconnectOpen] = useState(false);
  return (
    <Row label={service} hint={hint}>
      {halfway ? (
        <TextButton size={28} onClick={() => setConnectOpen(true)}>
          Finish setup
        </TextButton>
      ) : null}
      {connected ? (
        <TextButton size={28} onClick={() => setDisconnectOpen(true)}>
          Disconnect
        </TextButton>
      ) : (
        <TextButton size={28} disabled={!known} onClick={() => setConnectOpen(true)}>
          Connect
        </TextButton>
      )}
      {connectDialog(connectOpen, setConnectOpen)}
      <DisconnectDialog service={service} body={body} open={disconnectOpen} onOpenChange={setDisconnectOpen} disconnect={disconnect} />
    </Row>
  );
}

function LinearRow() {
  const client = useQueryClient();
  const status = useQuery({ queryKey: linearKey, queryFn: async () => parseLinear(await linearStatus()), staleTime: Infinity, retry: false });
  const disconnect = async () => {
    const next = parseLinear(await linearDisconnect());
    client.setQueryData(linearKey, next);
    await refreshIssueQueries(client);
  };
  return (
    <ServiceRow
      service="Linear"
      hint={status.isError ? commandError(status.error) : status.data ? linearHint(status.data) : "Checking…"}
      known={status.data !== undefined}
      connected={status.data?.connected === true}
      halfway={false}
      body="The API key is removed from this device. To connect again, paste a key again."
      disconnect={disconnect}
      connectDialog={(open, onOpenChange) => <ConnectLinearDialog open={open} onOpenChange={onOpenChange} />}
    />
  );
}

/** The names of the connected machines that send their own Slack DMs, and of those whose
 * gateway is too old to. */
function useSlackMachines(): { own: string[]; needUpdate: string[] } {
  const machines = useMachines().filter((m) => m.health === "up");
  const byHost = useStore(slackHostsStore, (st) => st.byHost);
  const own: string[] = [];
  const needUpdate: string[] = [];
  for (const m of machines) {
    const dms = byHost[m.id];
    if (dms === "unsupported") needUpdate.push(m.name);
    else if (dms?.configured) own.push(m.name);
  }
  return { own, needUpdate };
}

function SlackRow() {
  const status = useSlackStatus();
  const disconnect = useSlackDisconnect();
  const dms = useSlackMachines();
  const s = status.data;
  const both = s !== undefined && s.user !== null && s.bot !== null;
  const tooltip = both ? slackDmsTooltip(dms.own, dms.needUpdate) : "";
  const text = s ? slackHint(s, dms.own) : "Checking…";
  return (
    <ServiceRow
      service="Slack"
      hint={status.isError ? commandError(status.error) : tooltip ? <span title={tooltip}>{text}</span> : text}
      known={s !== undefined}
      connected={s !== undefined && (s.user !== null || s.bot !== null)}
      halfway={s !== undefined && (s.user !== null) !== (s.bot !== null)}
      body="Both tokens are removed from this device. To connect again, paste them again."
      disconnect={disconnect}
      connectDialog={(open, onOpenChange) => <ConnectSlackDialog open={open} onOpenChange={onOpenChange} />}
    />
  );
}

export function IntegrationsTab() {
  return (
    <Section title="Integrations" subtitle="Where issues and threads come from, and where DMs go">
      <GithubRow />
      <LinearRow />
      <SlackRow />
    </Section>
  );
}

export default IntegrationsTab;
