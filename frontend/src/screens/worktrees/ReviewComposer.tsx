// The comment composer and a drawn comment of a review.
import { useState } from "react";
import type { ReviewComment } from "../../gateway/api/reviews";
import { TextButton } from "../../ui/buttons";
import { commentPlace, isPending } from "./model/comments";

export function Composer({ label, initial, onChange, onAdd, onCancel }: {
  label: string; initial: string; onChange: (text: string) => void; onAdd: (body: string) => void; onCancel: () => void;
}) {
  const [text, setText] = useState(initial);
  const add = () => {
    const body = text.trim();
    if (body !== "") onAdd(body);
  };
  return (
    <div className="cx-wts-composer" role="group" aria-label={`Comment on ${label}`}>
      <span className="cx-wts-dim">{label}</span>
      <textarea
        aria-label="Comment"
        autoFocus
        rows={3}
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          onChange(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            add();
          } else if (e.key === "Escape") {
            e.preventDefault();
            e.stopPropagation();
            onCancel();
          }
        }}
      />
      <div className="cx-wts-buttons">
        <TextButton size={24} variant="primary" disabled={text.trim() === ""} onClick={add}>Add</TextButton>
        <TextButton size={24} onClick={onCancel}>Cancel</TextButton>
      </div>
    </div>
  );
}

export function CommentCard({ c, onDelete }: { c: ReviewComment; onDelete: () => void }) {
  return (
    <div className="cx-wts-comment" data-comment={c.id}>
      <span className="cx-wts-dim">{commentPlace(c)}</span>
      <p className="cx-wts-body">{c.body}</p>
      <TextButton size={24} disabled={isPending(c)} onClick={onDelete}>Delete</TextButton>
    </div>
  );
}
