-- Request and report for wrk. BENCH_POST_BODY set: POST that JSON body, else GET.
-- Prints one machine-readable line: requests/s, p99 latency (ms), non-2xx answers, socket errors.
local body = os.getenv("BENCH_POST_BODY")
if body ~= nil and body ~= "" then
  wrk.method = "POST"
  wrk.body = body
  wrk.headers["Content-Type"] = "application/json"
end

done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
  io.write(string.format("BENCH_RESULT %.1f %.3f %d %d %d\n", summary.requests / seconds,
    latency:percentile(99) / 1000, summary.errors.status, errors, summary.requests))
end
