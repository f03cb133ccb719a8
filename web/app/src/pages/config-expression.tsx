// A JSONPath field's live check: the server parses the expression a moment after the operator
// stops typing, and a syntax error is shown with its character marked.
import { useEffect, useState } from 'preact/hooks';
import { api } from '../api/endpoints';
import type { JsonPathLocateResponse } from '../api/types.gen';
import { parseNormalizedPath, utf8OffsetToIndex, type Location } from '../lib/jsonpath';
import './config.css';

/** Quiet time after the last keystroke before the expression is checked. */
export const CHECK_DELAY_MS = 250;

export type ExpressionCheck =
  | { expression: string; kind: 'valid'; count: number; truncated: boolean }
  | { expression: string; kind: 'invalid'; error: string; position: number | null }
  | { expression: string; kind: 'failed'; message: string };

export function checkFrom(expression: string, r: JsonPathLocateResponse): ExpressionCheck {
  return r.valid
    ? { expression, kind: 'valid', count: r.paths.length, truncated: r.truncated }
    : { expression, kind: 'invalid', error: r.error ?? 'Invalid expression', position: r.position };
}

/**
 * The check of `expression`, once the server has answered for exactly this text. A burst of
 * keystrokes sends one request; a request for text that has changed since is cancelled.
 */
export function useExpressionCheck(expression: string): ExpressionCheck | null {
  const [check, setCheck] = useState<ExpressionCheck | null>(null);
  useEffect(() => {
    if (!expression.trim()) return;
    const controller = new AbortController();
    const timer = setTimeout(async () => {
      try {
        const r = await api.json.locate(expression, controller.signal);
        if (!controller.signal.aborted) setCheck(checkFrom(expression, r));
      } catch (e) {
        if (controller.signal.aborted) return;
        setCheck({ expression, kind: 'failed', message: (e as Error)?.message ?? String(e) });
      }
    }, CHECK_DELAY_MS);
    return () => {
      clearTimeout(timer);
      controller.abort();
    };
  }, [expression]);
  return check && check.expression === expression ? check : null;
}

/** Where a syntax error is, for people: "character 5", or "the end of the expression". */
export function errorPlace(expression: string, position: number | null): { index: number; text: string } | null {
  if (position === null || position < 0) return null;
  const index = utf8OffsetToIndex(expression, position);
  if (index >= expression.length) return { index, text: 'the end of the expression' };
  // Counted in characters as the operator sees them, not in UTF-16 units or bytes.
  return { index, text: `character ${Array.from(expression.slice(0, index)).length + 1}` };
}

/** One line for a toast: the reason and where. */
export function describeSyntaxError(check: Extract<ExpressionCheck, { kind: 'invalid' }>): string {
  const place = errorPlace(check.expression, check.position);
  return `Not a valid JSONPath expression: ${check.error}${place ? ` (at ${place.text})` : ''}`;
}

const matches = (n: number) => `${n.toLocaleString('en')} ${n === 1 ? 'match' : 'matches'}`;

/** The text under a JSONPath field: valid with the number of matches, or the error marked in the expression. */
export function ExpressionNote({ id, check, testId }: { id: string; check: ExpressionCheck | null; testId: string }) {
  if (!check) return <span id={id} class="field-help" data-testid={testId} />;
  if (check.kind === 'valid') {
    return (
      <span id={id} class="field-help" data-testid={testId} data-state="valid">
        Valid JSONPath: {check.truncated ? `more than ${matches(check.count)}` : matches(check.count)} now
      </span>
    );
  }
  if (check.kind === 'failed') {
    return (
      <span id={id} class="field-help" data-testid={testId} data-state="failed">
        The expression could not be checked: {check.message}
      </span>
    );
  }
  const place = errorPlace(check.expression, check.position);
  const text = check.expression;
  let marked = null;
  if (place) {
    const cp = text.codePointAt(place.index);
    const end = cp === undefined ? place.index : place.index + (cp > 0xffff ? 2 : 1);
    marked = (
      <code class="jp-echo" data-testid={`${testId}-echo`}>
        {text.slice(0, place.index)}
        <mark class={cp === undefined ? 'jp-bad jp-end' : 'jp-bad'} data-testid={`${testId}-mark`}>
          {cp === undefined ? ' ' : text.slice(place.index, end)}
        </mark>
        {text.slice(end)}
      </code>
    );
  }
  return (
    <span id={id} class="field-error jp-error" data-testid={testId} data-state="invalid">
      <span>{place ? `At ${place.text}: ${check.error}` : check.error}</span>
      {marked}
    </span>
  );
}

export interface Marks {
  /** The expression whose matches are marked. */
  expression: string;
  paths: Location[];
  truncated: boolean;
  /** Paths from the server this page could not read (none expected). */
  unreadable: number;
}

export function marksFrom(expression: string, r: JsonPathLocateResponse): Marks {
  const paths: Location[] = [];
  let unreadable = 0;
  for (const text of r.paths) {
    const path = parseNormalizedPath(text);
    if (path) paths.push(path);
    else unreadable++;
  }
  return { expression, paths, truncated: r.truncated, unreadable };
}
