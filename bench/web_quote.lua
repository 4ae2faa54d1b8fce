-- wrk script of bench/web_quote.sh: every request is POST of the quote
-- request's body read from the file named after "--" (the server writes it:
-- the seeded 10-line bag for delivery to a district), as JSON.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"

function init(args)
  local file = assert(io.open(args[1], "rb"), "web_quote.lua: give the body file after --")
  wrk.body = file:read("*a")
  file:close()
end
