local p = workspace.P
local conn = p.Changed:Connect(function(name)
	seen = name
	task.wait(0.02)
	print("later", seen)
end)
p.Name = "Q"
workspace.ChildAdded:Connect(function(child) print("added", child) end)
Instance.new("Folder", workspace)
task.delay(0.03, function() conn:Disconnect() print(conn.Connected) end)
