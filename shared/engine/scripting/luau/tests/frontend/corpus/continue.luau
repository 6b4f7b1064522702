-- continue in every kind of loop.
local out = {}
for i = 1, 6 do
    if i % 2 == 0 then continue end
    table.insert(out, i)
end
print(table.concat(out, ","))

local i = 0
out = {}
while i < 6 do
    i += 1
    if i == 2 or i == 4 then continue end
    table.insert(out, i)
end
print(table.concat(out, ","))

out = {}
for _, v in ipairs({"a", "b", "c", "d"}) do
    if v == "b" then continue end
    table.insert(out, v)
end
print(table.concat(out, ","))

-- repeat: the condition reads a local declared before the continue, and
-- continue goes on to the condition.
local n = 0
out = {}
repeat
    n += 1
    local done = n >= 5
    if n % 2 == 1 then continue end
    local late = n * 100
    table.insert(out, late)
until done
print(table.concat(out, ","))

-- continue belongs to the innermost loop.
out = {}
for a = 1, 3 do
    for b = 1, 3 do
        if b == a then continue end
        table.insert(out, a .. b)
    end
    if a == 2 then continue end
    table.insert(out, "|")
end
print(table.concat(out, " "))

-- Each iteration still has its own locals for closures.
local fns = {}
for k = 1, 4 do
    local captured = k * 10
    if k == 2 then continue end
    table.insert(fns, function() return captured end)
end
local got = {}
for _, f in ipairs(fns) do table.insert(got, f()) end
print(table.concat(got, ","))

-- From inside a nested block, next to break.
local count = 0
for q = 1, 10 do
    do
        if q < 3 then continue end
    end
    if q > 5 then break end
    count += q
end
print(count)

-- A repeat whose condition is only reached through continue.
local tries = 0
repeat
    tries += 1
    continue
until tries >= 3
print(tries)
