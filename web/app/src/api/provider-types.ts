// The model provider's records. Written from their declaration until the endpoints are part of
// the server's description; then scripts/gen-api-types.mjs supplies them and this file goes.

export interface ModelCapability {
  input_types: Array<'text' | 'image'>;
  reasoning: boolean;
  context_window: number;
  max_tokens: number;
  supports_vision: boolean;
}

export interface ModelInfo {
  id: string;
  name: string;
  provider: string;
  capabilities: ModelCapability;
  tags: string[];
  upstream_type: string;
  is_available: boolean;
}

interface Envelope {
  success: boolean;
  message: string;
}

export interface UpdateApiKeyResponse extends Envelope {
  api_key_preview: string;
  backup_created: boolean;
}
export interface RefreshModelsResponse extends Envelope {
  models_added: number;
  models_removed: number;
  backup_created: boolean;
  provider_config_updated: boolean;
}
export interface ModelListResponse extends Envelope {
  chat_models: ModelInfo[];
  embedding_models: ModelInfo[];
  total_count: number;
  chat_models_count: number;
  embedding_models_count: number;
  provider: string;
}
export interface SetDefaultModelResponse extends Envelope {
  model_name: string;
  provider: string;
  backup_created: boolean;
  previous_model: string | null;
}
export interface SetFallbackModelsResponse extends Envelope {
  fallback_models: string[];
  provider: string;
  backup_created: boolean;
  previous_fallbacks: string[] | null;
}
export interface RollbackResponse extends Envelope {
  backup_created: boolean;
  server_default_model: string | null;
  server_fallback_models: string[];
  applied_changes: Record<string, unknown>;
}
export interface ForceRollbackResponse extends Envelope {
  backup_created: boolean;
  default_model: string;
  memory_search_model: string;
  fallback_models: string[];
  applied_changes: Record<string, unknown>;
}
export interface SetMemorySearchModelResponse extends Envelope {
  model_name: string;
  backup_created: boolean;
  previous_model: string | null;
}
