-- wrk script: POST batches of `BATCH` client payloads (one per line) to /api/v1/collect/batch,
-- spread over `TAGS` tags. The bodies are built once; each request sends the next one.
local ntags = tonumber(os.getenv("TAGS") or "20")
local batch = tonumber(os.getenv("BATCH") or "1000")
local prefix = os.getenv("TAG_PREFIX") or "bench"
local bodies = {}
local next_body = 0

local function line(n)
  -- One member per field of ClientStats' schema table (LARKSPUR_CLIENT_STATS_FIELDS in
  -- src/models/stats.hpp), in its order; a field added there belongs here too.
  return string.format(
    '{"tag":"%s-%d","timestamp":"2024-01-01T00:00:00.123456789Z","event":"stats","uptime_ms":%d,' ..
    '"sent":%d,"received":%d,"rtt_avg_ns":1500000,"rtt_min_ns":900000,"rtt_max_ns":3000000,' ..
    '"lost":1,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,' ..
    '"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,' ..
    '"icmp_network_unreachable":0}\n', prefix, n % ntags, n, n * 10, n * 9)
end

init = function(args)
  for b = 1, 8 do
    local parts = {}
    for i = 1, batch do parts[i] = line(b * batch + i) end
    bodies[b] = table.concat(parts)
  end
end

request = function()
  next_body = next_body % #bodies + 1
  return wrk.format("POST", "/api/v1/collect/batch",
                    {["Content-Type"] = "application/x-ndjson"}, bodies[next_body])
end

done = function(summary, latency, requests)
  io.write(string.format("STATS requests=%d errors_status=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.errors.status, latency:percentile(50), latency:percentile(99)))
end
