// Scripts reading and writing the instance tree, its methods and Instance.new.
#include "host_fixture.h"

namespace tessaline::testing {
namespace {

class Instances : public HostTest {
protected:
    // Prints one line, or fails: the printed text or the error's first line.
    std::string outcome(const std::string& source) {
        lines.clear();
        std::optional<std::string> error = run(source);
        if (error) return first_line(*error);
        return lines.empty() ? "<nothing>" : lines.back().text;
    }

    void SetUp() override {
        HostTest::SetUp();
        place->set_name("Place");
        auto ws = workspace();
        base = add<Part>(ws, "Baseplate");
        model = add<Model>(ws, "M");
        inner = add<Part>(model, "Inner");
        add<Folder>(model, "Deep");
        add<Part>(model->find_first_child("Deep"), "Target");
        add<Folder>(ws, "Name"); // a child named like a property
    }

    std::shared_ptr<Part> base;
    std::shared_ptr<Model> model;
    std::shared_ptr<Part> inner;
};

TEST_F(Instances, Reads) {
    struct Case {
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"print(game.Name, game.ClassName, game.Parent)", "Place\tDataModel\tnil"},
        {"print(workspace.Baseplate, workspace.Baseplate.Parent == workspace)", "Baseplate\ttrue"},
        {"print(workspace.Name)", "Workspace"},
        {"print(workspace.Nothing)",
         "Test:1: Nothing is not a valid member of Workspace \"Workspace\""},
        {"print(typeof(workspace.M.Inner.Touched), typeof(workspace.M.Inner.Destroy))",
         "Signal\tfunction"},
        {"print(workspace.M.Deep.Touched)",
         "Test:1: Touched is not a valid member of Folder \"Workspace.M.Deep\""},
        {"print(game:GetService('Players').LocalPlayer)", "nil"},
        {"print(workspace.M:FindFirstChild('Target'), workspace.M:FindFirstChild('Target', true))",
         "nil\tTarget"},
        {"print(workspace:FindFirstChild('Inner', true):GetFullName())", "Workspace.M.Inner"},
        {"print(workspace:FindFirstChildOfClass('Model'), "
         "workspace:FindFirstChildOfClass('BasePart'))",
         "M\tnil"},
        {"print(workspace:FindFirstChildWhichIsA('BasePart'), "
         "workspace:FindFirstChildWhichIsA('Nope'))",
         "Baseplate\tnil"},
        {"local c = workspace.M:GetChildren() print(#c, c[1], c[2])", "2\tInner\tDeep"},
        {"local d = workspace.M:GetDescendants() print(#d, d[1], d[2], d[3])",
         "3\tInner\tDeep\tTarget"},
        {"print(workspace.Baseplate:IsA('BasePart'), workspace.Baseplate:IsA('Part'), "
         "workspace.Baseplate:IsA('Model'))",
         "true\ttrue\tfalse"},
        {"print(workspace.M.Inner:IsDescendantOf(workspace), "
         "workspace:IsDescendantOf(workspace.M))",
         "true\tfalse"},
        {"print(workspace:FindFirstChild({}))",
         "Test:1: invalid argument #2 to 'FindFirstChild' (string expected, got table)"},
        {"print(workspace:FindFirstChild(1))", "nil"}, // numbers read as strings
        {"print(workspace.FindFirstChild(5, 'x'))",
         "Test:1: invalid argument #1 to 'FindFirstChild' (Instance expected, got number)"},
        {"print(workspace == game:GetService('Workspace'), workspace ~= game)", "true\ttrue"},
        // Every read hands out a new function value.
        {"local d = workspace.Destroy print(workspace.Destroy == workspace.Destroy, d == d, "
         "rawequal(d, workspace.Destroy))",
         "false\ttrue\tfalse"},
        {"print(game:GetService('Part'))", "Test:1: 'Part' is not a valid service name"},
        {"print(workspace:GetService('Players'))", "Test:1: GetService can only be called on game"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
}

TEST_F(Instances, GetServiceAttachesOnceAndGivesTheSameInstance) {
    ASSERT_EQ(place->find_first_child_of_class("Players"), nullptr);
    EXPECT_EQ(outcome("print(game:GetService('Players') == game:GetService('Players'))"), "true");
    int players = 0;
    for (const auto& child : place->children()) players += child->is_a("Players");
    EXPECT_EQ(players, 1);
}

TEST_F(Instances, Writes) {
    struct Case {
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"workspace.Baseplate.Anchored = 'yes'",
         "Test:1: invalid value for Part.Anchored (expected bool, got string)"},
        {"workspace.Baseplate.Size = CFrame.new()",
         "Test:1: invalid value for Part.Size (expected Vec3, got CFrame)"},
        {"workspace.Baseplate.CFrame = workspace",
         "Test:1: invalid value for Part.CFrame (expected CFrame, got Instance)"},
        {"workspace.Baseplate.Name = nil",
         "Test:1: invalid value for Part.Name (expected string, got nil)"},
        {"workspace.Baseplate.ClassName = 'Model'", "Test:1: ClassName is read-only"},
        {"workspace.Baseplate.FindFirstChild = 1",
         "Test:1: FindFirstChild is not a valid member of Part"},
        {"workspace.Baseplate.Touched = 1", "Test:1: Touched is not a valid member of Part"},
        {"Instance.new('Humanoid', workspace).Grounded = true", "Test:1: Grounded is read-only"},
        {"workspace.M.Parent = workspace.M.Deep",
         "Test:1: cannot set Parent of Workspace.M (destroyed instance or circular hierarchy)"},
        {"workspace.M.Parent = 5",
         "Test:1: invalid argument #3 to '__newindex' (Instance expected, got number)"},
        {"print(Instance.new('BasePart'))",
         "Test:1: Unable to create an Instance of type 'BasePart'"},
        {"print(Instance.new('Gadget'))", "Test:1: Unable to create an Instance of type 'Gadget'"},
        {"print(Instance.new())", "Test:1: missing argument #1 to 'new' (string expected)"},
    };
    for (const Case& c : cases) {
        std::string got = outcome(c.source);
        if (std::string(c.expected).find("'__newindex'") != std::string::npos) {
            // The metamethod's name in the message is the runtime's.
            EXPECT_NE(got.find("(Instance expected, got number)"), std::string::npos) << got;
        } else {
            EXPECT_EQ(got, c.expected) << c.source;
        }
    }
    // Nothing changed when a check failed.
    EXPECT_FALSE(base->anchored());
    EXPECT_EQ(base->name(), "Baseplate");
    EXPECT_EQ(model->parent(), workspace().get());
}

TEST_F(Instances, ParentAndTreeChanges) {
    EXPECT_EQ(outcome(R"(
        local p = Instance.new("Part", workspace)
        p.Name = "Made"
        local copy = workspace.M:Clone()
        print(p.Parent == workspace, copy.Parent, #copy:GetDescendants(), copy.Inner.Name)
    )"),
              "true\tnil\t3\tInner");
    EXPECT_NE(workspace()->find_first_child("Made"), nullptr);

    EXPECT_EQ(outcome("workspace.M.Inner.Parent = nil print(workspace.M:FindFirstChild('Inner'))"),
              "nil");
    EXPECT_EQ(inner->parent(), nullptr);

    EXPECT_EQ(outcome("local b = workspace.Baseplate b:Destroy() print(b.Parent, b.Name)"),
              "nil\tBaseplate");
    EXPECT_TRUE(base->destroyed());
    for (const char* value : {"nil", "workspace"}) {
        // A destroyed instance is never re-parented, nil included.
        lines.clear();
        auto error = vm->run_source(
            std::string("local f = Instance.new('Folder') f:Destroy() f.Parent = ") + value,
            "Test");
        ASSERT_TRUE(error.has_value()) << value;
        EXPECT_EQ(first_line(*error),
                  "Test:1: cannot set Parent of Folder (destroyed instance or circular "
                  "hierarchy)")
            << value;
    }
    // A destroyed parent is refused silently by Instance.new.
    EXPECT_EQ(outcome("local f = Instance.new('Folder') f:Destroy() "
                      "print(Instance.new('Part', f).Parent)"),
              "nil");
}

TEST_F(Instances, MembersHideChildren) {
    EXPECT_EQ(outcome("print(workspace.Name, workspace:FindFirstChild('Name').ClassName)"),
              "Workspace\tFolder");
    add<Folder>(workspace(), "Destroy");
    EXPECT_EQ(outcome("print(typeof(workspace.Destroy))"), "function");
}

TEST_F(Instances, ClassMembersOnlyOnTheirClassElseChildren) {
    for (const char* name : {"Raycast", "Touched", "FireServer", "OnServerEvent", "LocalPlayer"}) {
        add<Folder>(model, name);
        add<Folder>(base, name);
    }
    struct Case {
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"local m = workspace.M print(m.Raycast.ClassName, m.Touched.ClassName, "
         "m.FireServer.ClassName, m.OnServerEvent.ClassName, m.LocalPlayer.ClassName)",
         "Folder\tFolder\tFolder\tFolder\tFolder"},
        {"print(typeof(workspace.Baseplate.Touched), workspace.Baseplate.Raycast.ClassName)",
         "Signal\tFolder"},
        {"print(typeof(workspace.Raycast), typeof(workspace.ChildAdded))", "function\tSignal"},
        {"local e = Instance.new('RemoteEvent') "
         "print(typeof(e.FireServer), typeof(e.OnServerEvent), typeof(e.OnClientEvent))",
         "function\tSignal\tSignal"},
        // A function member carries its own name into argument errors.
        {"Instance.new('RemoteEvent').FireAllClients(1)",
         "Test:1: invalid argument #1 to 'FireAllClients' (Instance expected, got number)"},
        {"workspace.GetChildren(true)",
         "Test:1: invalid argument #1 to 'GetChildren' (Instance expected, got boolean)"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
}

// Answers rays against a fixed list of parts, nearest first.
class FakeQuery : public SpatialQuery {
public:
    std::vector<std::shared_ptr<BasePart>> parts; // in order of distance
    mutable int calls = 0;

    std::optional<RaycastResult> raycast(Vec3 origin, Vec3 direction,
                                         const RaycastFilter& filter) const override {
        ++calls;
        float d = 1;
        for (const auto& part : parts) {
            if (filter && !filter(*part)) {
                d += 1;
                continue;
            }
            RaycastResult hit;
            hit.instance = part;
            hit.position = origin + direction.normalized() * d;
            hit.normal = Vec3{0, 1, 0};
            hit.distance = d;
            return hit;
        }
        return std::nullopt;
    }
};

TEST_F(Instances, RaycastWithoutAWorldFindsNothing) {
    EXPECT_EQ(outcome("print(workspace:Raycast(Vector3.new(0, 10, 0), Vector3.new(0, -20, 0)))"),
              "nil");
}

TEST_F(Instances, RaycastResultsAndIgnoreLists) {
    FakeQuery query;
    query.parts = {inner, base};
    workspace()->set_spatial_query(&query);
    struct Case {
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"local r = workspace:Raycast(Vector3.new(0, 10, 0), Vector3.new(0, -20, 0)) "
         "print(r.Instance, r.Position, r.Normal, r.Distance)",
         "Inner\t0, 9, 0\t0, 1, 0\t1"},
        {"local r = workspace:Raycast(Vector3.new(), Vector3.new(0, -1, 0), {workspace.M}) "
         "print(r.Instance, r.Distance)",
         "Baseplate\t2"},
        {"print(workspace:Raycast(Vector3.new(), Vector3.new(0, -1, 0), {workspace.M, "
         "workspace.Baseplate}))",
         "nil"},
        {"print(workspace:Raycast(Vector3.new(), Vector3.new(0, -1, 0), nil).Instance)", "Inner"},
        {"local t = table.create(1024, workspace.M) "
         "print(workspace:Raycast(Vector3.new(), Vector3.new(0, -1, 0), t).Instance)",
         "Baseplate"},
        {"local t = table.create(1025, workspace.M) "
         "print(workspace:Raycast(Vector3.new(), Vector3.new(0, -1, 0), t))",
         "Test:1: ignore list too long (max 1024)"},
        {"print(workspace:Raycast(Vector3.new(), Vector3.new(0, -1, 0), {1}))",
         "Test:1: invalid argument #5 to 'Raycast' (Instance expected, got number)"},
        {"print(workspace:Raycast(Vector3.new(), Vector3.new(0, -1, 0), 'x'))",
         "Test:1: invalid argument #4 to 'Raycast' (table expected, got string)"},
        {"print(workspace:Raycast(1, Vector3.new()))",
         "Test:1: invalid argument #2 to 'Raycast' (Vector3 expected, got number)"},
        {"print(workspace:Raycast(Vector3.new()))",
         "Test:1: missing argument #3 to 'Raycast' (Vector3 expected)"},
        {"local f = workspace.Raycast print(f(workspace.M, Vector3.new(), Vector3.new()))",
         "Test:1: Raycast can only be called on Workspace"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.source), c.expected) << c.source;
    workspace()->set_spatial_query(nullptr);
}

} // namespace
} // namespace tessaline::testing
