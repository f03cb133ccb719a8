// Types of render-api-types.mjs for the interface's tests.
export const TYPES_FILE: URL;
export function renderApiTypes(doc: unknown): string;
export function declarationDrift(
  committed: string,
  fresh: string,
): { added: string[]; removed: string[]; changed: string[] };
