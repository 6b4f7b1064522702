local p = Instance.new("Part", workspace)
p.Name = "Made"
p.Anchored = true
p.CFrame = CFrame.new(1, 2, 3) * CFrame.fromAxisAngle(Vector3.new(0, 1, 0), 0.5)
local c = p:Clone()
c.Parent = workspace.F
print(#workspace:GetDescendants(), workspace:FindFirstChild("Made", true), c:GetFullName())
p:Destroy()
print(pcall(function() p.Parent = workspace end))
