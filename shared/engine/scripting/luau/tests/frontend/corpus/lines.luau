-- Reported lines are the script's own, inside constructs that span several lines too.
local function line() return debug.info(2, "l") end
print(line())
local long = [[
a
b]] print(line())
--[[ a
long comment ]] print(line())
local v = if #long > 0
    then line()
    else 0
print(v)
local q = 7
q //=
    2
print(q, line())
local msg = `a {
    q
} b`
print(msg, line())
local ok, err = pcall(function()
    local t = nil
    return t.x
end)
print(err:match("^lines:(%d+):"))
local function thrower() error("boom") end
print(select(2, pcall(thrower)))
ok, err = pcall(function()
    local x = {} //
        nil
    return x
end)
print(err:match("^lines:(%d+):"))
local tbl = {
    a = line(),
    [line()] = "key",
    line(),
}
print(tbl.a, tbl[36], tbl[1])
for i, w in {"x"} do
    print(i, w, line())
end
local c = 0
c += line(
)
print(c)
