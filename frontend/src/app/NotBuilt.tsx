// The panel shown where a screen of a later increment will sit.
export function NotBuilt({ title, children }: { title: string; children?: React.ReactNode }) {
  return (
    <section className="cx-notbuilt" aria-label={title}>
      <h2>{title}</h2>
      <p>This part of Palvenor is not built yet.</p>
      {children}
    </section>
  );
}
