-- Number literals.
print(0b1010, 0B11, 0b1111_0000, 1_000_000, 0xFF, 0xFF_FF, 1_0.5, 1e3, .5, 3.)
print(0xFFFFFFFFFFFFFFFFFF)

-- Floor division on numbers.
print(7 // 2, -7 // 2, 7 // -2, 7.5 // 2, -0.5 // 1)
print(1 // 0, -1 // 0)
print("9" // 2)
print(2 + 7 // 2 * 3, 2 ^ 3 // 3)

-- The __idiv metamethod, from either operand.
local V = {}
V.__idiv = function(a, b)
    local function show(o) return if type(o) == "table" then o.v else tostring(o) end
    return "idiv(" .. show(a) .. "," .. show(b) .. ")"
end
local x = setmetatable({v = "x"}, V)
print(x // 3, 5 // x)
local q = x
q //= 2
print(q)

local ok, err = pcall(function() return {} // 1 end)
print(ok, err)
ok, err = pcall(function() return nil // nil end)
print(ok, err)

-- Each operand is evaluated once, left first.
local order = {}
local function num(k) table.insert(order, k) return k end
print(num(9) // num(4), table.concat(order, " "))
