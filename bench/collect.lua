-- wrk script: POST valid client payloads to /api/v1/collect, spread over `TAGS` tags.
local ntags = tonumber(os.getenv("TAGS") or "20")
local prefix = os.getenv("TAG_PREFIX") or "bench"
local counter = 0
local thread_id = 0

setup = function(thread)
  thread:set("thread_id", thread_id)
  thread_id = thread_id + 1
end

request = function()
  counter = counter + 1
  local tag = prefix .. "-" .. (counter % ntags)
  -- One member per field of ClientStats' schema table (LARKSPUR_CLIENT_STATS_FIELDS in
  -- src/models/stats.hpp), in its order; a field added there belongs here too.
  local body = string.format(
    '{"tag":"%s","timestamp":"2024-01-01T00:00:00.123456789Z","event":"stats","uptime_ms":%d,' ..
    '"sent":%d,"received":%d,"rtt_avg_ns":1500000,"rtt_min_ns":900000,"rtt_max_ns":3000000,' ..
    '"lost":1,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,' ..
    '"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,' ..
    '"icmp_network_unreachable":0}', tag, counter, counter * 10, counter * 9)
  return wrk.format("POST", "/api/v1/collect", {["Content-Type"] = "application/json"}, body)
end

-- With MAX_REQUESTS set, each thread stops after that many answers (used to fill a tag to an
-- exact count over one set of connections).
local max_requests = tonumber(os.getenv("MAX_REQUESTS") or "")
if max_requests then
  local answered = 0
  response = function(status, headers, body)
    answered = answered + 1
    if answered >= max_requests then wrk.thread:stop() end
  end
end

done = function(summary, latency, requests)
  local codes = {}
  io.write(string.format("STATS requests=%d errors_status=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.errors.status, latency:percentile(50), latency:percentile(99)))
end
