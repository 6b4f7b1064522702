--!strict
-- Type syntax in every position; none of it changes what runs.
type Point = {x: number, y: number}
export type Map<K, V = string> = {[K]: V}
type Callback<T...> = (T...) -> ()
type Pack<T..., U... = ...number> = (T...) -> U...
type Fn = (a: number, b: string?) -> (boolean, ...string)
type Union = string | number | nil
type Inter = {a: number} & {b: string}
type Opt = number??
type Single = "on" | 'off' | true | false | nil
type Arr = {Point}
type Props = {read x: number, write y: string, [number]: boolean; ["quoted key"]: any}
type Generic = <T, U...>(T, U...) -> T
type Nested = {{{number}}}
type FromValue = typeof(print)
type Lead = | "a" | "b"
type LeadAnd = & {a: number} & {b: number}
type Q = typeof(setmetatable({}, {}))
type M = Map<string, {number}>
type Dotted = Types.Point<number>
type Packs = Callback<(number, string)>
type Empty = Callback<>
type Fns = ((number) -> string) | (() -> ())
type ReadName = {read: number, write: string}
type Grouped = (string | number)?
type function Identity(t)
    return t
end
export type function Other(t) return t end

local p: Point = {x = 1, y = 2}
local function add(a: number, b: number): number return a + b end
local function id<T>(v: T): T return v end
local function varargs(...: number): ...number return ... end
local function pack<T...>(...: T...): (T...) return ... end
local f: Fn = function(a: number, b: string?): (boolean, ...string) return true, "x" end
local casted = (p :: any) :: Point
local s = ("str" :: string):upper()
local n = 1 :: number + 2
print(add(p.x, p.y), id("same"), varargs(4, 5), pack(6, 7))
print(casted.x, s, n, f(1))
print(select("#", varargs(1, 2) :: any))
print(select("#", ... :: any))

local obj = {}
function obj.method<T>(self: any, x: T): T return x end
function obj:m2(x: number): number return x * 2 end
print(obj:method(9), obj:m2(4))
@native function natfn(x: number) return x + 1 end
@checked local function chk() return "checked" end
@native @checked local function two() return 2 end
local anon = @native function() return "anon" end
print(natfn(1), chk(), two(), anon())
for i: number, v: string in ipairs({"a"}) do print(i, v) end
for i: number = 1, 1 do print(i) end
local a: {[string]: number}, b: (number) -> number = {}, function(x) return x end
print(next(a), b(5))
local t: {
    name: string,
    cb: (number) -> (),
} = {name = "multi", cb = function() end}
print(t.name)
local fn2 = function<T>(x: T, cb: (T) -> ()): () -> T return function() return x end end
print(fn2("gen", function() end)())
type = "type is still a name"
print(type)
