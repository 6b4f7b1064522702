-- String escapes and long strings.
print("q\"d\'s\\b|\65\066\x43\u{44}|")
print('\u{10FFFF}' == "\244\143\191\191", "\u{7FF}" == "\xDF\xBF", "\u{0}" == "\0")
print(#"\z
      abc", "\q\%")
print([[
first newline dropped]])
print([==[a]]b]=]c]==])
print(#[[
]])
local s = "line1\
line2"
print(s)
print("\0" == string.char(0), #"a\0b", #"\a\b\f\n\r\t\v")
print("tab:\t|")
print(string.byte("\255\128"))
