export default function Screen() {
  return (
    <section>
      <h1 tabIndex={-1}>Channels</h1>
    </section>
  );
}
