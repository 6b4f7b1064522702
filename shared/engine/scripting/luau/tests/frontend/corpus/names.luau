-- Names that Lua reserves or treats specially are plain names here.
print(_ENV)
do
    local goto = 1
    goto += 1
    print(goto)
end
goto = "global goto"
print(goto, _G["goto"])

local t = {goto = "field"}
print(t.goto, t["goto"])
function t.goto(x) return "fn " .. x end
print(t.goto("a"))
local obj = {v = 3}
function obj:goto(n) return self.v + n end
print(obj:goto(4))
local function make() return obj end
print(make():goto(10))
t.sub = {}
function t.sub.goto() return "deep" end
print(t.sub.goto())

local _ENV = "not special"
print(_ENV, type(_ENV))
local function f(goto, _ENV) return goto .. _ENV end
print(f("a", "b"))

local __lx_idiv = "mine"
print(__lx_idiv, 7 // 2)
__lx_global = 5
print(__lx_global, _G.__lx_global)

local continue = "c"
print(continue)
continue = "d"
print(continue)
local export = 1
export += 1
print(export)
local typeof = 3
print(typeof)
for goto = 1, 2 do print("loop", goto) end
local self = "self is a name"
print(self)
