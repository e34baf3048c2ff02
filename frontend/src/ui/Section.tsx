// One titled section of the chat details panel, with its optional controls beside the title.
import type { ReactNode } from "react";

export function Section({ title, extra, children }: { title: ReactNode; extra?: ReactNode; children: ReactNode }) {
  return (
    <section className="cx-det-section">
      <div className="cx-det-head">
        <h3>{title}</h3>
        {extra}
      </div>
      {children}
    </section>
  );
}

