export default function Screen() {
  return (
    <section>
      <h1 tabIndex={-1}>Gateway</h1>
    </section>
  );
}
