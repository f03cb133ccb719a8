// A secret shown masked, with its own reveal: the operator uncovers one value at a time, and
// it is covered again when it leaves the screen.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { MASK } from '../lib/secrets';
import './secrets.css';

export function SecretValue({ label, children }: {
  /** What the value is, for the button's name: "Reveal botToken". */
  label: string;
  /** The value as it shows once revealed. */
  children: ComponentChildren;
}) {
  const [shown, setShown] = useState(false);
  return (
    <span class="secret-value" data-secret={shown ? 'shown' : 'masked'}>
      {shown ? children : <span class="secret-mask" title="Hidden">{MASK}</span>}
      <button
        type="button"
        class="secret-toggle"
        aria-pressed={shown}
        aria-label={`${shown ? 'Hide' : 'Reveal'} ${label}`}
        onClick={() => setShown(!shown)}
      >
        {shown ? 'Hide' : 'Reveal'}
      </button>
    </span>
  );
}
