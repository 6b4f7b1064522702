// The world's tuning numbers, each named once with its unit and why it has its
// value. Lengths are in studs, times in seconds, speeds in studs per second.
#pragma once

#include <cstddef>

namespace tessaline::physics::settings {

// --- Gathering ---------------------------------------------------------------

// Friction and elasticity of a part are clamped into [0, these] (no unit).
inline constexpr double kMaxFriction = 10;
inline constexpr double kMaxElasticity = 1;
// Mass floor (density times studs cubed): a part of zero, negative or NaN
// density still has a finite inverse mass.
inline constexpr double kMinMass = 0.001;
// 1 / (mass * stud^2): inverse moments of parts so thin that the moment
// underflows stay finite.
inline constexpr float kMaxInverseInertia = 1e12f;

// --- Character controller ----------------------------------------------------

// Studs the ground probe reaches below the root's bottom face.
inline constexpr float kProbeReach = 0.2f;
// A root rising faster than this is jumping or thrown, and never probes.
inline constexpr float kProbeMaxRiseSpeed = 1;
// Bounds of WalkSpeed and JumpPower (studs per second).
inline constexpr double kMaxWalkSpeed = 500;
inline constexpr double kMaxJumpPower = 500;

// --- Velocity integration ----------------------------------------------------

// Fraction of the angular velocity lost per second: a spinning part slows to rest.
inline constexpr float kAngularDamping = 0.1f;
// Speed caps, so that a runaway body cannot leave float range: studs per second
// and radians per second.
inline constexpr float kMaxSpeed = 2000;
inline constexpr float kMaxAngularSpeed = 100;

// --- Contact solver ----------------------------------------------------------

// Below this k = 1 / effective mass (1 / mass) the pair cannot be pushed at
// all along the direction: two immovable bodies.
inline constexpr float kMinInverseMass = 1e-12f;
// |n.x| above 1 / sqrt(3): n leans to x, so the tangents are built from y
// instead, which keeps the cross product far from zero.
inline constexpr float kTangentLeanX = 0.57735f;
// Overlap tolerated without a push (studs): resting contacts do not jitter.
inline constexpr float kAllowedOverlap = 0.01f;
// Share of the remaining overlap pushed apart per step (no unit; divided by
// the step length it becomes a speed per stud of overlap).
inline constexpr float kOverlapShare = 0.2f;
// Most separation speed the overlap push may ask for: deep overlaps part
// over several steps instead of exploding.
inline constexpr float kMaxOverlapSpeed = 30;
// Two dynamic bodies overlapping along the normal by more than this share of the
// thinner one's thickness there (no unit) lie mostly inside each other. A step with
// more than kHeapPairs such pairs holds a heap (parts a script made at one spot):
// each of them gets one contact point instead of a face's four (see
// make_constraints); the few of a settling pile or a column pressed under its
// weight (up to some 250 a step in the benchmark scenes) keep theirs.
inline constexpr float kDeepOverlapShare = 0.5f;
inline constexpr std::size_t kHeapPairs = 256;
// Where that point lies from the centre of the face's points towards the deepest
// one (no unit): at the centre a heap rises as a column, at the deepest point a pair
// turns about it instead of parting.
inline constexpr float kDeepPointLean = 0.5f;
// Closing speed beyond which a contact bounces: slower meetings come to rest.
inline constexpr float kBounceSpeed = 8;
// Share of the last step's impulses a contact starts from: nearly all, so a
// pile holds still, but not all, so a stale impulse fades.
inline constexpr float kWarmStartShare = 0.9f;

// --- Sleep and wake ----------------------------------------------------------

// Squared speed (studs^2 / s^2 and rad^2 / s^2) below which a body is at rest,
// and above which a body wakes a sleeper it touches: 0.5 per second.
inline constexpr float kRestSpeedSquared = 0.25f;

// --- Motion guard ------------------------------------------------------------

// A body moving more than this share of its smallest size in one step is swept
// against the others' boxes instead of jumping.
inline constexpr float kGuardTravel = 0.5f;
// Studs a guarded body advances beyond the first obstacle, so that the next
// step finds the contact.
inline constexpr float kGuardOvershoot = 0.005f;

// The guard's grid over x and z. Cells are this many median body widths (a body
// then spans one to four cells); a body wider than kGuardWideCells cells is tested
// on every path instead; the grid holds at most kGuardCellsPerBody cells per body
// plus kGuardMinCells (cells double until it does). Medians below kGuardTinyWidth
// studs (or not finite) give cells of 1 stud.
inline constexpr float kGuardCellWidths = 2;
inline constexpr float kGuardWideCells = 8;
inline constexpr double kGuardCellsPerBody = 4;
inline constexpr double kGuardMinCells = 1024;
inline constexpr float kGuardTinyWidth = 1e-3f;
// Relative and absolute rounding slack (no unit, studs) of the guard's candidate
// test: some ten times a few float roundings, so the grid never misses a body the
// plain test would hit; the cell range adds kGuardCellSlack cells.
inline constexpr float kGuardRelativeSlack = 1e-4f;
inline constexpr float kGuardAbsoluteSlack = 1e-5f;
inline constexpr float kGuardCellSlack = 1e-3f;
// Guarded bodies times bodies (an upper bound on the guard's box tests) from which
// the guard's paths are found on several threads (see kWorkThreads).
inline constexpr std::size_t kSharedGuardTests = 65536;

// --- Collision ---------------------------------------------------------------

// Clipped incident vertices up to this far in front of the reference face
// (studs) still count as contact points: a resting box keeps all four corners.
inline constexpr float kContactKeep = 0.02f;
// Weights of the overlap per axis kind: a face of the first box is preferred
// over one of the second over an edge pair when the overlaps are nearly equal.
inline constexpr float kFaceBiasA = 1.0f;
inline constexpr float kFaceBiasB = 1.02f;
inline constexpr float kEdgeBias = 1.1f;
// Cross products of edge directions shorter than this are (nearly) parallel
// edges, which a face axis already separates.
inline constexpr float kParallelEdges = 1e-4f;
// 1 - cos^2 of two edge lines below which they are taken as parallel.
inline constexpr float kParallelLines = 1e-5f;
// |dot(axis, direction)| below which a ray runs parallel to a slab.
inline constexpr float kParallelRay = 1e-9f;
// Larger than any overlap of finite boxes: the start of the axis search.
inline constexpr float kNoOverlapYet = 1e30f;

// --- Broad phase -------------------------------------------------------------

// Loops over many independent elements (the box tests of a sweep with no sleeper,
// the making, preparing and keeping of contacts) are shared out over up to
// kWorkThreads threads once they have at least kSharedWork elements (a heap of parts
// at one spot); fewer are not worth waking threads for.
inline constexpr std::size_t kWorkThreads = 8;
inline constexpr std::size_t kSharedWork = 8192;
// Element moves per body that the insertion sort may spend before it gives up
// on the last step's order and sorts afresh.
inline constexpr std::size_t kInsertionMovesPerBody = 8;

} // namespace tessaline::physics::settings
