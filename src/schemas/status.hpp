/*
 * Declares the accessors of the status records, from the per-resource metrics up to the whole
 * configuration status response.
 */
#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& MemoryResourceStatus();
const http::Record& CpuResourceStatus();
const http::Record& DiskResourceStatus();
const http::Record& SystemResourcesStatus();
const http::Record& ConfigStatusResponse();

}  // namespace tc::schemas
