import { describe, expect, it } from 'vitest';
import type { ModelInfo, ModelListResponse } from '../api/types.gen';
import { embeddingNote, unknownModels } from './provider';

const model = (id: string, tags: string[] = []): ModelInfo => ({
  id,
  name: id,
  provider: 'vorqa',
  capabilities: { input_types: ['text'], reasoning: false, context_window: 8192, max_tokens: 2048, supports_vision: false },
  tags,
  upstream_type: 'openai-completions',
  is_available: true,
});
const list = (chat: ModelInfo[], embedding: ModelInfo[]): ModelListResponse => ({
  success: true,
  message: '',
  chat_models: chat,
  embedding_models: embedding,
  total_count: chat.length + embedding.length,
  chat_models_count: chat.length,
  embedding_models_count: embedding.length,
  provider: 'vorqa',
});

describe('why there is no embedding model to choose', () => {
  const inUse = model('Qwen3-VL-Embedding-8B', ['memory-search']);
  it.each([
    ['no key', false, list([], []), /set the API key, then refresh/],
    ['no catalogue yet', true, list([], []), /has not been fetched yet/],
    ['a catalogue of chat models only', true, list([model('GLM')], []), /holds no embedding models/],
    ['only the model in use', true, list([model('GLM')], [inUse]), /holds no embedding models.*The one listed is the model in use/],
    ['embedding models there', true, list([model('GLM')], [model('text-embedding-3')]), null],
  ])('%s', (_, key, models, note) => {
    const text = embeddingNote(key, models);
    if (note === null) expect(text).toBeNull();
    else expect(text).toMatch(note);
  });
});

describe('chosen models missing from the configured ones', () => {
  it('flags only those, by model key', () => {
    const models = list([model('GLM-4.7-Flash'), model('Kimi-K2.5')], []);
    expect([...unknownModels(['vorqa/GLM-4.7-Flash', 'Kimi-K2.5', 'vorqa/Gone', 'other/GLM-4.7-Flash'], models)]).toEqual([
      'vorqa/Gone',
      'other/GLM-4.7-Flash',
    ]);
  });
});
