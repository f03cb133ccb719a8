export default function Screen() {
  return (
    <section>
      <h1 tabIndex={-1}>History</h1>
    </section>
  );
}
