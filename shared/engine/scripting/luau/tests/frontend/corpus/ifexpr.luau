-- If-then-else expressions: lazy, one value, usable anywhere.
local calls = {}
local function f(name, v) table.insert(calls, name) return v end
local a = if f("c1", true) then f("a", 1) else f("b", 2)
print(a, table.concat(calls, " "))
calls = {}
local b = if f("c1", false) then f("a", 1) elseif f("c2", nil) then f("b", 2) else f("c", 3)
print(b, table.concat(calls, " "))
calls = {}
local c = if f("c1", true) then f("x", false) else f("y", "no")
print(c, table.concat(calls, " "))
local d = if 1 > 2 then "no" else nil
print(d)

local function multi() return 1, 2, 3 end
print(if true then multi() else 0)
print(select("#", if true then multi() else 0))
local function va(...) return if select("#", ...) > 0 then ... else "none" end
print(va(7, 8))
print(va())

print(1 + if false then 10 else 2 * 3)
print((if true then 2 else 3) * 5)

local t = {x = if a == 1 then "one" else "other", if a then "first" else "second"}
print(t.x, t[1])
local grade = function(s)
    return if s >= 90 then "A" elseif s >= 80 then "B" elseif s >= 70 then "C" else "F"
end
print(grade(95), grade(85), grade(75), grade(10))
while if a == 1 then false else true do print("never") end
print(if a == 1 then if b == 3 then "both" else "one" else "none")
print(if a == 2 then "x" elseif b == 3 then if c then "no" else "nested false" else "z")

-- The new local is not in scope on its own right side.
local e = 5
do
    local e = if e == 5 then e + 1 else 0
    print(e)
end

local o = if false or a == 1 then "yes" else "no"
print(o)
local o2 = if nil or false then nil else "z"
print(o2)
local big = if a == 1 and b == 3 then {n = 1} else {n = 2}
print(big.n)
