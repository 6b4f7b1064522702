local function chain(n, k)
	if n == 0 then
		if k > 0 then task.spawn(chain, 50, k - 1) end
		return
	end
	coroutine.wrap(chain)(n - 1, k)
end
chain(50, 20)
local f = Instance.new("Folder", workspace)
for i = 1, 12 do local c = f:Clone() c.Parent = f task.wait() end
local t = {}
while true do t[#t + 1] = string.rep("x", 1000) end
