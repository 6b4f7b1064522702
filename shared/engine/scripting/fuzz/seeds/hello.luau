print("hello", 1, true, nil)
warn(typeof(game), workspace.Name)
