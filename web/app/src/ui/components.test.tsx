import { fireEvent, render, screen } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { fieldsFromSchema, initialValues } from '../lib/record-form';
import { DiffView } from './diff-view';
import { JsonTree } from './json-tree';
import { RecordForm } from './record-form';

describe('RecordForm', () => {
  it('masks a secret until revealed and shows errors at their fields', () => {
    const fields = fieldsFromSchema({
      required: ['appSecret'],
      properties: { appSecret: { type: 'string' }, domain: { enum: ['feishu', 'lark'], type: 'string', default: 'feishu' } },
    });
    const { container } = render(
      <RecordForm
        idPrefix="f"
        fields={fields}
        values={initialValues(fields, { appSecret: 'hidden' })}
        errors={{ domain: 'Must be one of: feishu, lark' }}
        storedSecrets={{ appSecret: 'hidden' }}
        onChange={() => {}}
      />,
    );
    const secret = screen.getByLabelText('App secret') as HTMLInputElement;
    expect(secret.type).toBe('password');
    expect(secret.value).toBe('');
    expect(container.textContent).not.toContain('hidden');
    fireEvent.click(screen.getByRole('button', { name: 'Reveal App secret' }));
    expect(container.textContent).toContain('hidden');
    const domain = screen.getByLabelText('Domain');
    expect(domain.getAttribute('aria-invalid')).toBe('true');
    expect(document.getElementById(domain.getAttribute('aria-describedby')!)!.textContent).toBe('Must be one of: feishu, lark');
  });
});

describe('JsonTree', () => {
  it('marks matches and opens their parents', () => {
    const { container } = render(<JsonTree value={{ a: { b: { c: 1 } }, d: 2 }} highlighted={[['a', 'b', 'c']]} />);
    const hits = container.querySelectorAll('li.j-hit');
    expect(hits.length).toBe(1);
    expect(hits[0].textContent).toContain('"c": 1');
  });
});

describe('DiffView', () => {
  it('says when two versions are the same', () => {
    render(<DiffView oldText={'{}'} newText={'{}'} mode="split" oldLabel="a" newLabel="b" />);
    expect(screen.getByTestId('diff-same').textContent).toBe('No difference.');
  });
  it('shows both sides', () => {
    const { container } = render(<DiffView oldText={'{\n  "a": 1\n}'} newText={'{\n  "a": 2\n}'} mode="split" oldLabel="parent" newLabel="commit" />);
    expect(container.querySelector('.d-old')!.textContent).toBe('  "a": 1');
    expect(container.querySelector('.d-new')!.textContent).toBe('  "a": 2');
  });
});
