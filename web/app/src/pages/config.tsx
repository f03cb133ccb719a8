export default function Screen() {
  return (
    <section>
      <h1 tabIndex={-1}>Configuration</h1>
    </section>
  );
}
