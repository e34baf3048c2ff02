// The pairing-string form: paste what `gw p2p` prints on the machine, optionally name it.
import { useId, useState } from "react";
import { errorText } from "../gateway/model/errors";
import { TextButton } from "../ui/buttons";
import { LabelField } from "./LabelField";
import { savePairedMachine } from "./paired";
import { useBackend } from "./account";
import { splitRelays } from "./model/account";
import { checkPairing, defaultLabel, parsePairing, relaySignInOffered, type PairedMachine } from "./model/pairing";
import { RelaySignInBanner } from "./RelaySignInBanner";

export function PairingForm({ onAdded, onCancel, card, offerSignIn }: {
  onAdded: (m: PairedMachine) => void;
  onCancel?: () => void;
  card?: boolean;
  /** Shows the relay sign-in prompt under the form while the machine may need the account. */
  offerSignIn?: boolean;
}) {
  const [text, setText] = useState("");
  const [label, setLabel] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const id = useId();
  const parsed = parsePairing(text);
  const { view } = useBackend();
  const signInShown = offerSignIn === true && relaySignInOffered(parsed?.relays ?? null, view ? splitRelays(view.relay_url.value) : null);

  const submit = async (e: React.FormEvent) => {
    e.preventDefault();
    const r = checkPairing(text, label);
    if (!r.ok) {
      setError(r.error);
      return;
    }
    setBusy(true);
    try {
      const m = await savePairedMachine(r.entry, r.pairing);
      setText("");
      setLabel("");
      onAdded(m);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  const form = (
    <form className={card ? "cx-m-form cx-m-card" : "cx-m-form"} onSubmit={(e) => void submit(e)} aria-label="Pair a machine">
      {card ? <h3 className="cx-m-h3">Connect a machine</h3> : null}
      <label className="cx-m-field" htmlFor={`${id}-pairing`}>
        <span>Pairing string</span>
        <textarea
          id={`${id}-pairing`}
          className="cx-m-input cx-m-mono"
          rows={3}
          placeholder="palvenorp2p1:…"
          autoCapitalize="off"
          autoCorrect="off"
          spellCheck={false}
          value={text}
          onChange={(e) => {
            setText(e.target.value);
            setError(null);
          }}
        />
      </label>
      <LabelField
        id={`${id}-label`}
        placeholder={parsed ? defaultLabel(parsed.id) : "Defaults to the machine's ID"}
        value={label}
        onChange={(l) => {
          setLabel(l);
          setError(null);
        }}
      />
      {card && text.trim() !== "" ? (
        <p className="cx-m-dim">
          {parsed ? `Machine ${parsed.id.slice(0, 16)}… via ${parsed.relays[0] ?? "relay"}` : "That doesn’t look like a complete pairing string yet."}
        </p>
      ) : null}
      {error ? (
        <p className="cx-m-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="cx-m-actions">
        {onCancel ? (
          <TextButton size={28} onClick={onCancel}>
            Cancel
          </TextButton>
        ) : null}
        <TextButton size={28} variant="primary" type="submit" disabled={text.trim() === "" || busy}>
          Connect
        </TextButton>
      </div>
    </form>
  );
  return offerSignIn ? (
    <>
      {form}
      <RelaySignInBanner show={signInShown} />
    </>
  ) : form;
}
