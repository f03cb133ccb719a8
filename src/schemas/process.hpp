/*
 * Declares the accessors of the process endpoint records: one request and one response for each
 * command, each returning a reference to a record that is built once and shared.
 */
#pragma once
#include "http/records.hpp"

namespace tc::schemas {

const http::Record& ProcessStartRequest();
const http::Record& ProcessStopRequest();
const http::Record& ProcessRestartRequest();
const http::Record& ProcessStatusRequest();
const http::Record& ProcessDoctorRequest();
const http::Record& ProcessUpgradeRequest();
const http::Record& ProcessReinstallRequest();

const http::Record& ProcessStartResponse();
const http::Record& ProcessStopResponse();
const http::Record& ProcessRestartResponse();
const http::Record& ProcessStatusResponse();
const http::Record& ProcessDoctorResponse();
const http::Record& ProcessUpgradeResponse();
const http::Record& ProcessReinstallResponse();

}  // namespace tc::schemas
