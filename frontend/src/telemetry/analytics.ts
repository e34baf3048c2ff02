// Usage analytics: events wait in a small buffer until the first telemetry status decides,
// and the analytics client is loaded only when the user allows usage data and the build
// hands out a configuration.
import { allowListed, eventAgentId, type UsageEventName } from "./model/usage";
import type { AnalyticsClient, AnalyticsConfig } from "./analyticsClient";

export type AnalyticsLoader = (config: AnalyticsConfig, distinctId: string) => Promise<AnalyticsClient>;

const bufferLimit = 20;

const defaultLoader: AnalyticsLoader = async (config, distinctId) =>
  (await import("./posthogClient")).createPosthogClient(config, distinctId);

interface State {
  client: AnalyticsClient | null;
  loading: Promise<AnalyticsClient> | null;
  started: boolean;
  wanted: boolean;
  version: string;
  buffer: Array<{ name: string; props: Record<string, unknown> }> | null;
  loader: AnalyticsLoader;
}

const state: State = {
  client: null,
  loading: null,
  started: false,
  wanted: false,
  version: "",
  buffer: [],
  loader: defaultLoader,
};

/** Replaces the client loader (tests). */
export function setAnalyticsLoader(loader: AnalyticsLoader): void {
  state.loader = loader;
}

function capture(name: string, props: Record<string, unknown>): void {
  state.client?.capture(name, allowListed({ ...props, app_version: state.version }));
}

export function recordUsageEvent(name: UsageEventName, props: Record<string, unknown> = {}): void {
  const p = "agent_id" in props ? { ...props, agent_id: eventAgentId(props.agent_id) } : props;
  if (state.started) capture(name, p);
  else if (state.buffer && state.buffer.length < bufferLimit) state.buffer.push({ name, props: p });
}

export async function startAnalytics(config: AnalyticsConfig, distinctId: string, version: string): Promise<void> {
  state.version = version;
  state.wanted = true;
  if (!state.loading) {
    const loading = state.loader(config, distinctId);
    state.loading = loading;
    loading.catch((err: unknown) => {
      if (state.loading === loading) state.loading = null;
      console.warn("usage data: could not start", err);
    });
  }
  let client: AnalyticsClient;
  try {
    client = await state.loading;
  } catch {
    return;
  }
  state.client = client;
  if (!state.started && state.wanted) {
    client.optIn();
    state.started = true;
    const buffered = state.buffer ?? [];
    state.buffer = null;
    for (const e of buffered) capture(e.name, e.props);
  }
}

export function stopAnalytics(): void {
  state.buffer = null;
  state.wanted = false;
  state.started = false;
  state.client?.optOut();
}
