-- Generalised iteration.
local t = {10, 20, 30}
for i, v in t do print(i, v) end
for k, v in {a = 1} do print(k, v) end
local keys = {}
for k in {1, 2, x = "y"} do table.insert(keys, tostring(k)) end
print(table.concat(keys, " "))

local range = setmetatable({n = 3}, {
    __iter = function(self)
        local i = 0
        return function()
            i += 1
            if i <= self.n then return i, i * i end
        end
    end,
})
for i, sq in range do print(i, sq) end

local calls = 0
local gen = setmetatable({}, {
    __call = function()
        calls += 1
        if calls <= 2 then return calls end
    end,
})
for v in gen do print("call", v) end

-- A metatable without __iter still iterates the table itself.
local plain = setmetatable({"m"}, {__index = function() return "never" end})
for i, v in plain do print(i, v) end

-- The usual iterator functions.
for k, v in pairs({z = 26}) do print(k, v) end
for i, v in ipairs({"p", "q"}) do print(i, v) end
for w in string.gmatch("a b", "%a") do print(w) end
for i, v in next, {"n"} do print(i, v) end

local ok, err = pcall(function()
    for _ in nil do end
end)
print(ok, err)
ok, err = pcall(function()
    for _ in 5 do end
end)
print(ok, err)
ok, err = pcall(function()
    for _ in setmetatable({}, {__iter = function() return nil end}) do end
end)
print(ok, err)

-- The expression list is evaluated once.
local evals = 0
local function src() evals += 1 return {1, 2, 3} end
local sum = 0
for _, v in src() do sum += v end
print(sum, evals)
