// The folder browser of the new chat screen: walk a machine's folders, make a new one, use one.
import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { makeFolder } from "../../gateway/api/files";
import { errorText } from "../../gateway/model/errors";
import { TextButton } from "../../ui/buttons";
import { ErrorLine, Spinner } from "../../ui/kit";
import { useFolderListing } from "./queries";

export function FolderBrowser({ host, start, onCancel, onUse }: {
  host: string;
  start: string | null;
  onCancel: () => void;
  onUse: (path: string) => void;
}) {
  const client = useQueryClient();
  const [path, setPath] = useState<string | null>(start);
  const listing = useFolderListing(host, path);
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState("");
  const [error, setError] = useState("");
  const here = listing.data?.path ?? path ?? "";
  const go = (p: string) => {
    setPath(p);
    setError("");
  };
  const mkdir = async () => {
    const n = name.trim();
    if (n === "") return;
    try {
      const made = await makeFolder(client, host, here, n);
      setNaming(false);
      setName("");
      go(made.path);
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <div className="cx-browser" role="group" aria-label="Folder browser">
      <div className="cx-mono" style={{ padding: "2px 8px", color: "var(--cx-text-2)" }}>{here || "…"}</div>
      <div className="cx-browser-list">
        {listing.isPending ? <Spinner label="Loading folders" /> : null}
        {listing.data?.parent ? (
          <button type="button" className="cx-browser-item" onClick={() => go(listing.data.parent ?? "")}>
            ..
          </button>
        ) : null}
        {listing.data && listing.data.dirs.length === 0 ? <div className="cx-note" style={{ padding: "4px 8px" }}>No subfolders.</div> : null}
        {listing.data?.dirs.map((d) => (
          <button key={d.path} type="button" className="cx-browser-item" onClick={() => go(d.path)}>
            {d.name}/
          </button>
        ))}
      </div>
      {listing.isError ? <ErrorLine>{errorText(listing.error)}</ErrorLine> : null}
      {error ? <ErrorLine>{error}</ErrorLine> : null}
      <div className="cx-form-line">
        {naming ? (
          <input
            className="cx-input"
            autoFocus
            placeholder="Folder name"
            aria-label="New folder name"
            value={name}
            onChange={(e) => setName(e.target.value)}
            onBlur={() => name.trim() === "" && setNaming(false)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                void mkdir();
              }
            }}
          />
        ) : (
          <TextButton size={26} onClick={() => setNaming(true)}>
            New folder
          </TextButton>
        )}
        <span style={{ flex: 1 }} />
        <TextButton size={26} onClick={onCancel}>
          Cancel
        </TextButton>
        <TextButton variant="primary" size={26} disabled={here === ""} onClick={() => onUse(here)}>
          Use this folder
        </TextButton>
      </div>
    </div>
  );
}
