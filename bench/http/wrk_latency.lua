-- Request and report for wrk with the latency's median. BENCH_BODY_FILE set: POST that
-- file as a JSON body, else GET. Prints: requests/s, p50 and p99 latency (ms), non-2xx
-- answers, socket errors, requests.
local file = os.getenv("BENCH_BODY_FILE")
if file ~= nil and file ~= "" then
  local f = assert(io.open(file, "rb"))
  wrk.method = "POST"
  wrk.body = f:read("*a")
  f:close()
  wrk.headers["Content-Type"] = "application/json"
end

done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout
  io.write(string.format("BENCH_RESULT %.1f %.3f %.3f %d %d %d\n", summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000, summary.errors.status, errors, summary.requests))
end
