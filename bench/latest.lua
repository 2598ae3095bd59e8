-- wrk script: GET the newest record of one tag.
local tag = os.getenv("TAG") or "bench-1"
request = function()
  return wrk.format("GET", "/api/v1/latest?limit=1&type=client&tag=" .. tag)
end
done = function(summary, latency, requests)
  io.write(string.format("STATS requests=%d errors_status=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.errors.status, latency:percentile(50), latency:percentile(99)))
end
