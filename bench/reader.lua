-- wrk script: GET one path again and again (`READ_PATH`, default the newest record of bench-1).
local path = os.getenv("READ_PATH") or "/api/v1/latest?limit=1&type=client&tag=bench-1"
request = function()
  return wrk.format("GET", path)
end
done = function(summary, latency, requests)
  io.write(string.format("STATS requests=%d errors_status=%d p50_us=%d p99_us=%d\n",
    summary.requests, summary.errors.status, latency:percentile(50), latency:percentile(99)))
end
