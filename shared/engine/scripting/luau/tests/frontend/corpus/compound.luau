-- Compound assignment: every operator, with its right side as one expression.
local x = 10
x += 5 print(x)
x -= 3 print(x)
x *= 2 print(x)
x /= 8 print(x)
x ^= 2 print(x)
x %= 4 print(x)
x = 17
x //= 5 print(x)
local s = "a"
s ..= "b" .. "c" print(s)
local y = 2
y *= 3 + 4 print(y)
y -= 1 - 1 print(y)
local z = 2
z ^= 1 + 2 print(z)

-- The target's table and key are evaluated once.
local log = {}
local t = {n = 1, [3] = 10}
local function tab() table.insert(log, "tab") return t end
local function key() table.insert(log, "key") return 3 end
tab().n += 1
tab()[key()] *= 2
tab()[key()] ..= "!"
print(t.n, t[3], table.concat(log, " "))

-- Metamethods see exactly one read and one write.
local reads, writes = 0, 0
local store = {v = 1}
local proxy = setmetatable({}, {
    __index = function(_, k) reads += 1 return store[k] end,
    __newindex = function(_, k, v) writes += 1 store[k] = v end,
})
proxy.v += 10
proxy["v"] -= 1
print(store.v, reads, writes)

-- The target is read before the right side runs.
local order = {}
local cell = setmetatable({}, {
    __index = function() table.insert(order, "read") return 1 end,
    __newindex = function(_, _, v) table.insert(order, "write " .. v) end,
})
local function rhs() table.insert(order, "rhs") return 2 end
cell.k += rhs()
print(table.concat(order, ", "))

-- Globals and upvalues.
G = 1
G += 1
local function bump() G *= 10 end
bump()
print(G)
local up = 1
local function inc() up += 1 return up end
inc() inc()
print(up)

-- Extra results of the right side are dropped.
local function two() return 5, 6 end
local m = 1
m += two()
print(m)

-- A key held in a local is the local itself: a right side that changes it moves the store.
local k = "a"
local keyed = {a = 1, b = 100}
local function switch() k = "b" return 1 end
keyed[k] += switch()
print(keyed.a, keyed.b, k)
