// A password field with "Connect" ("Checking…" while the service answers) and the refusal's
// text under it: the form of the Slack tokens and of the Linear key.
import { useState, type ReactNode } from "react";
import { TextButton } from "../ui/buttons";
import { useSingleFlight } from "../ui/singleFlight";
import { ErrorLine } from "../ui/kit";

export function SecretForm({ label, placeholder, connect, failText, onEscape, below, inputClass = "cx-input" }: {
  label: string;
  placeholder: string;
  /** Saves the trimmed secret; a rejection shows `failText` of it and keeps the field. */
  connect: (secret: string) => Promise<void>;
  failText: (err: unknown) => string;
  /** Escape in the field (the field's own container closes). */
  onEscape?: () => void;
  /** Shown under the field while there is no error. */
  below?: ReactNode;
  inputClass?: string;
}) {
  const [secret, setSecret] = useState("");
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState("");
  const submit = useSingleFlight(async () => {
    const s = secret.trim();
    if (s === "") return;
    setChecking(true);
    setError("");
    try {
      await connect(s);
      setSecret("");
    } catch (err) {
      setError(failText(err));
    } finally {
      setChecking(false);
    }
  });
  return (
    <form
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <div className="cx-form-line">
        <input
          className={inputClass}
          type="password"
          aria-label={label}
          placeholder={placeholder}
          autoComplete="off"
          spellCheck={false}
          value={secret}
          onChange={(e) => {
            setSecret(e.target.value);
            setError("");
          }}
          onKeyDown={(e) => {
            if (e.key !== "Escape" || !onEscape) return;
            e.preventDefault();
            e.stopPropagation();
            onEscape();
          }}
        />
        <TextButton type="submit" size={28} disabled={checking}>
          {checking ? "Checking…" : "Connect"}
        </TextButton>
      </div>
      {error ? <ErrorLine>{error}</ErrorLine> : below}
    </form>
  );
}
