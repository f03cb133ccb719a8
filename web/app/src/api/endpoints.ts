// Every endpoint the page uses, typed by the server's records.
import { ApiClient, tokenStore } from './client';
import { downloadFile, uploadFile, type TransferAuth } from './transfer';
import type * as T from './types.gen';
import type * as P from './types.gen';

// For the model screen, which names the refresh answer's type: the server's record, not a copy.
export type { RefreshModelsResponse } from './types.gen';

let unauthorized: (message: string) => void = () => {};

/** The sign-in screen registers itself here to come back on any 401. */
export function onUnauthorized(handler: (message: string) => void) {
  unauthorized = handler;
}

export const client = new ApiClient({
  getToken: () => tokenStore.get(),
  onUnauthorized: (message) => unauthorized(message),
});

const transferAuth: TransferAuth = {
  getToken: () => tokenStore.get(),
  onUnauthorized: (message) => unauthorized(message),
};

const q = (value: string) => encodeURIComponent(value);

export type Platform = 'telegram' | 'dingtalk' | 'feishu';
export const PLATFORMS: Platform[] = ['telegram', 'dingtalk', 'feishu'];

export const api = {
  // Open: the description holds the channel records the forms are built from.
  openapi: () => client.get<{ components: { schemas: Record<string, JsonSchema> } }>('/openapi.json', { anonymous: true }),
  status: (opts?: { anonymous?: boolean; quiet401?: boolean; signal?: AbortSignal }) =>
    client.get<T.ConfigStatusResponse>('/status', opts),

  provider: {
    setKey: (apikey: string) => client.post<P.UpdateApiKeyResponse>('/api/model_provider/apikey', { apikey }),
    refresh: () => client.post<P.RefreshModelsResponse>('/api/model_provider/refresh-models', {}),
    models: () => client.get<P.ModelListResponse>('/api/model_provider/models'),
    setDefault: (model_name: string) =>
      client.post<P.SetDefaultModelResponse>('/api/model_provider/default-model', { model_name }),
    setFallbacks: (fallback_model_names: string[]) =>
      client.post<P.SetFallbackModelsResponse>('/api/model_provider/fallback-models', { fallback_model_names }),
    setMemorySearch: (model_name: string) =>
      client.post<P.SetMemorySearchModelResponse>('/api/model_provider/memory-search-model', { model_name }),
    rollback: () => client.post<P.RollbackResponse>('/api/model_provider/rollback', {}),
    forceRollback: () => client.post<P.ForceRollbackResponse>('/api/model_provider/force-rollback', {}),
  },

  channel: {
    list: () => client.get<T.ListChannelsResponse>('/api/channel/list'),
    get: (platform: Platform) => client.post<T.GetChannelResponse>('/api/channel/get', { platform }),
    set: (platform: Platform, config: Record<string, unknown>) =>
      client.post<T.SetChannelResponse>('/api/channel/set', { platform, config }),
    validate: (platform: Platform, config: Record<string, unknown>) =>
      client.post<T.ValidateChannelResponse>('/api/channel/validate', { platform, config }),
    remove: (platform: Platform) => client.post<T.DeleteChannelResponse>('/api/channel/delete', { platform }),
  },

  json: {
    get: (jsonpath: string) => client.post<T.JsonPathGetResponse>('/api/manual-json-operation/get', { jsonpath }),
    set: (jsonpath: string, value: unknown, create_path: boolean) =>
      client.post<T.JsonPathSetResponse>('/api/manual-json-operation/set', { jsonpath, value, create_path }),
    rollback: () => client.post<T.JsonPathRollbackResponse>('/api/manual-json-operation/rollback', {}),
    /**
     * Whether the expression parses (else the reason, and where as a UTF-8 byte offset), and the
     * normalized paths of its matches.
     */
    locate: (jsonpath: string, signal?: AbortSignal) =>
      client.post<T.JsonPathLocateResponse>('/api/manual-json-operation/locate', { jsonpath }, { signal }),
  },

  history: {
    commits: (page: number, page_size: number) =>
      client.post<T.CommitListResponse>('/api/config-restore/commits', { page, page_size }),
    file: (sha: string) => client.post<T.CommitFileResponse>('/api/config-restore/file', { sha }),
    restore: (sha: string) => client.post<T.RestoreToCommitResponse>('/api/config-restore/restore', { sha }),
    restorePrevious: () => client.post<T.RestoreToPreviousResponse>('/api/config-restore/restore-previous'),
    smartRestore: () => client.post<T.SmartRestoreResponse>('/api/config-restore/smart-restore-previous'),
  },

  process: {
    start: () => client.post<T.ProcessStartResponse>('/api/process/start'),
    stop: () => client.post<T.ProcessStopResponse>('/api/process/stop'),
    restart: () => client.post<T.ProcessRestartResponse>('/api/process/restart'),
    status: () => client.post<T.ProcessStatusResponse>('/api/process/status'),
    doctor: () => client.post<T.ProcessDoctorResponse>('/api/process/doctor'),
    upgrade: () => client.post<T.ProcessUpgradeResponse>('/api/process/upgrade'),
    reinstall: () => client.post<T.ProcessReinstallResponse>('/api/process/reinstall'),
  },

  files: {
    list: (body: T.FileListRequest) => client.post<T.FileListResponse>('/api/files/list', body),
    mkdir: (path: string) => client.request<T.FileOperationResponse>('POST', `/api/files/mkdir?path=${q(path)}`),
    move: (source: string, destination: string) =>
      client.post<T.FileOperationResponse>('/api/files/move', { source, destination }),
    copy: (source: string, destination: string) =>
      client.post<T.FileOperationResponse>('/api/files/copy', { source, destination }),
    remove: (path: string) => client.request<T.FileOperationResponse>('DELETE', `/api/files/delete?path=${q(path)}`),
    batch: (body: T.FileBatchOperationRequest) => client.post<T.FileOperationResponse>('/api/files/batch', body),
    permissions: (path: string, permissions: string) =>
      client.post<T.FilePermissionResponse>('/api/files/permissions', { path, permissions }),
    upload: (dir: string, file: File, onProgress: (loaded: number, total: number) => void) =>
      uploadFile<T.FileUploadResponse>(`/api/files/upload?path=${q(dir)}`, file, transferAuth, onProgress),
    download: (path: string, signal: AbortSignal, onProgress: (loaded: number, total: number | null) => void) =>
      downloadFile(`/api/files/download?path=${q(path)}`, transferAuth, signal, onProgress),
  },
};

/** The parts of a JSON schema the forms read. */
export interface JsonSchema {
  type?: string;
  title?: string;
  description?: string;
  default?: unknown;
  enum?: unknown[];
  anyOf?: JsonSchema[];
  items?: JsonSchema;
  additionalProperties?: boolean | JsonSchema;
  properties?: Record<string, JsonSchema>;
  required?: string[];
  minLength?: number;
  minimum?: number;
  maximum?: number;
  $ref?: string;
}
