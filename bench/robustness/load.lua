-- Mixed reading traffic for wrk: one session per wrk thread (run with as many
-- threads as connections). sessions.lua, written by run.sh, sets `sessions`:
-- a list of {cookie = "...", images = {"/img/k/", ...}}.
-- Per ten requests: one menu, two viewer pages, seven page images.
dofile(os.getenv("LOAD_SESSIONS"))

local next_session = 0
local threads = {}
function setup(thread)
  next_session = next_session + 1
  thread:set("id", next_session)
  table.insert(threads, thread)
end

local mine, n
bad = 0
function init(args)
  mine = sessions[((id - 1) % #sessions) + 1]
  n = 0
  bad = 0
end

function request()
  n = n + 1
  local slot = n % 10
  local path
  if slot == 0 then
    path = "/"
  elseif slot <= 2 then
    path = "/current/"
  else
    path = mine.images[(n % #mine.images) + 1]
  end
  return wrk.format("GET", path, {["Cookie"] = "session=" .. mine.cookie})
end

function response(status, headers, body)
  if status ~= 200 then bad = bad + 1 end
end

-- Any answer but 200 (a redirect to /login would mean a lost session).
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("Answers other than 200: %d\n", total))
end
