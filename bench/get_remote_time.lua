-- wrk script: the client's GetRemoteTime call, with the header lines and the
-- body that the client's HTTP transport puts on the wire, and one summary
-- line ("RESULT key=value ...") that bench/load and bench/soak read.
--
--   wrk ... -s bench/get_remote_time.lua URL -- MODE [QUOTA DONEFILE PACE]
--
--   MODE      post   the client's POST over keep-alive connections
--             close  the same POST with "Connection: close": a new
--                    connection per request
--             vary   the same POST over keep-alive connections, but the
--                    request changes every call: envelope prefix, blanks,
--                    method namespace (1,003 of them) and name vary, and
--                    some calls are faults (another method, a namespace
--                    that breaks the reply's text)
--             get    a plain GET of the same path
--   QUOTA     calls each wrk thread makes before it stops (0 or absent: run
--             for wrk's duration)
--   DONEFILE  path prefix; a thread that has made its QUOTA creates
--             DONEFILE.<thread number>, so the caller can end wrk at once
--             instead of waiting out its duration ("-": none)
--   PACE      milliseconds each connection waits after a reply before its
--             next request (0 or absent: none): a lightly loaded server

-- The request envelope as the client sends it, kept once in the repo's
-- tests/data (this script lives in bench/, beside it).
local function read_request()
  local script = debug.getinfo(1, "S").source:match("^@(.*)$") or ""
  local dir = script:match("^(.*)/[^/]*$") or "."
  local path = dir .. "/../tests/data/request.xml"
  local f = io.open(path, "rb")
  if not f then
    io.stderr:write("get_remote_time.lua: cannot read " .. path .. "\n")
    os.exit(66)
  end
  local text = f:read("*a")
  f:close()
  return text
end
local body = read_request()

-- The varied requests: 1,003 method namespaces (three fixed ones and 1,000
-- made up), each with every method name below, under envelope prefixes and
-- blanks that change with the namespace and the method.
local function variants()
  local prefixes = { "SOAP-ENV", "soap", "soapenv", "s", "env" }
  local blanks = { "", "\n  " }
  local namespaces = { "localhost:8080", "urn:tarvo-bench:time", "http://bench.test/time" }
  for n = 1, 1000 do
    table.insert(namespaces, "urn:tarvo-bench:client-" .. n)
  end
  -- Method names as sent in both the SOAPAction value and the Body; the
  -- last two are answered with faults (Client.NotImplemented, and
  -- Client.UnexpectedError for the namespace that breaks the text).
  local methods = { "GetRemoteTime", "getremotetime", "GetTime", "broken" }
  local list = {}
  for n, ns in ipairs(namespaces) do
    for k, m in ipairs(methods) do
      local p = prefixes[(n + k) % #prefixes + 1]
      local b = blanks[(math.floor(n / 2) + k) % #blanks + 1]
      local name, action_ns = m, ns
      if m == "broken" then name, action_ns = "GetRemoteTime", ns .. '"x' end
      local envelope = '<' .. p .. ':Envelope'
        .. ' xmlns:' .. p .. '="http://schemas.xmlsoap.org/soap/envelope/"'
        .. ' xmlns:m="' .. ns .. '"'
        .. ' ' .. p .. ':encodingStyle="http://schemas.xmlsoap.org/soap/encoding/">' .. b
        .. '<' .. p .. ':Body>' .. b .. '<m:' .. name .. '/>' .. b .. '</' .. p .. ':Body>' .. b
        .. '</' .. p .. ':Envelope>'
      table.insert(list, { action = action_ns .. "#" .. name, body = envelope })
    end
  end
  -- A stride prime to the count walks all of them, neighbours far apart.
  local ordered, n, i = {}, #list, 1
  for _ = 1, n do
    table.insert(ordered, list[i])
    i = (i + 37 - 1) % n + 1
  end
  return ordered
end

local threads = {}
local counter = 0

function setup(thread)
  counter = counter + 1
  thread:set("id", counter)
  table.insert(threads, thread)
end

local req
local varied
local next_variant = 1
local quota = 0
local donefile
local responses = 0
non2xx = 0

function init(args)
  local mode = args[1] or "post"
  quota = tonumber(args[2] or "0") or 0
  donefile = args[3]
  if donefile == "-" or donefile == "" then donefile = nil end
  local pace = tonumber(args[4] or "0") or 0
  if pace > 0 then
    delay = function() return pace end
  end

  local host = wrk.host
  if wrk.port then host = host .. ":" .. wrk.port end
  local path = wrk.path

  if mode == "get" then
    req = "GET " .. path .. " HTTP/1.1\r\n"
      .. "Host: " .. host .. "\r\n"
      .. "Accept: */*\r\n"
      .. "\r\n"
  elseif mode == "vary" then
    varied = {}
    for _, v in ipairs(variants()) do
      table.insert(varied, "POST " .. path .. " HTTP/1.1\r\n"
        .. "Host: " .. host .. "\r\n"
        .. "Accept: */*\r\n"
        .. "POST: /TarvoSoapRequest HTTP/1.1\r\n"
        .. "Content-Type: text/xml\r\n"
        .. "SOAPAction: " .. v.action .. "\r\n"
        .. "Content-Length: " .. #v.body .. "\r\n"
        .. "\r\n"
        .. v.body)
    end
    -- Each thread starts elsewhere in the list.
    next_variant = ((id or 1) * 11) % #varied + 1
  elseif mode == "post" or mode == "close" then
    -- Header lines in the order the client's transport writes them: its own
    -- Host and Accept, then the client's "POST", "Content-Type" and
    -- "SOAPAction" ("HOST" is the transport's and never goes out as given).
    req = "POST " .. path .. " HTTP/1.1\r\n"
      .. "Host: " .. host .. "\r\n"
      .. "Accept: */*\r\n"
      .. "POST: /TarvoSoapRequest HTTP/1.1\r\n"
      .. "Content-Type: text/xml\r\n"
      .. "SOAPAction: localhost:8080#GetRemoteTime\r\n"
      .. (mode == "close" and "Connection: close\r\n" or "")
      .. "Content-Length: " .. #body .. "\r\n"
      .. "\r\n"
      .. body
  else
    io.stderr:write("get_remote_time.lua: unknown mode '" .. mode
      .. "' (post, vary, close or get)\n")
    os.exit(64)
  end

  -- Status codes are only seen with a response() hook, which costs wrk a
  -- parse of every reply: it is set only when calls are counted.
  if quota > 0 then
    response = function(status, headers, body)
      responses = responses + 1
      if status < 200 or status > 299 then non2xx = non2xx + 1 end
      if responses == quota then
        if donefile then
          local f = io.open(donefile .. "." .. id, "w")
          if f then f:close() end
        end
        wrk.thread:stop()
      end
    end
  end
end

function request()
  if varied then
    local r = varied[next_variant]
    next_variant = next_variant % #varied + 1
    return r
  end
  return req
end

function done(summary, latency, requests)
  local bad = 0
  for _, t in ipairs(threads) do bad = bad + (t:get("non2xx") or 0) end
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d rps=%.1f p50_us=%d p90_us=%d p99_us=%d max_us=%d"
      .. " connect=%d read=%d write=%d timeout=%d status=%d non2xx=%d\n",
    summary.requests, summary.duration,
    summary.requests / (summary.duration / 1e6),
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.timeout, e.status, bad))
end
