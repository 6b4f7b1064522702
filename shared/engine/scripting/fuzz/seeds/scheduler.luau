for i = 1, 10 do
	task.spawn(function(k)
		local t = task.wait(k / 100)
		print(k, t >= k / 100)
	end, i)
end
local co = coroutine.wrap(function() task.wait() print("coroutine") end)
co()
