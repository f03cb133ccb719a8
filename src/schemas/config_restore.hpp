#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& ChangedPath();
const http::Record& CommitInfo();
const http::Record& CommitListRequest();
const http::Record& CommitListResponse();
const http::Record& RestoreToCommitRequest();
const http::Record& RestoreToCommitResponse();
const http::Record& RestoreToPreviousResponse();
const http::Record& SmartRestoreResponse();
// The diff source of the history view: one commit's tarnwick.json and its parent's.
const http::Record& CommitFileRequest();
const http::Record& CommitFileResponse();

}  // namespace tc::schemas
