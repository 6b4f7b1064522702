-- String interpolation.
local name, n = "world", 42
print(`hello {name}!`)
print(`{n}`)
print(`{n} and {name}`)
print(`plain`)
print(`braces \{ and \} and \` tick`)
print(`nil={nil} bool={true} {false}`)
print(`sum {1 + 2} nested {`inner {n}`}`)
print(`{ {1, 2} == nil }`)
local obj = setmetatable({}, {__tostring = function() return "OBJ" end})
print(`obj is {obj}`)

-- Each value is evaluated once, left to right, and converted after all of them.
local log = {}
local function v(x) table.insert(log, x) return x end
print(`{v("a")}{v("b")}{v("c")}`, table.concat(log))
local state = "before"
local probe = setmetatable({}, {__tostring = function() return state end})
local function change() state = "after" return "" end
print(`{probe}{change()}`)

print(`\u{48}i {"\x21"}`)
print(`{1.5}`)
local s = `multi\
line {n}`
print(s)
print(#`abc{n}`)
local function many() return "first", "second" end
print(`{many()}`)
