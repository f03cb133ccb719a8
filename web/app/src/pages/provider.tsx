export default function Screen() {
  return (
    <section>
      <h1 tabIndex={-1}>Provider</h1>
    </section>
  );
}
