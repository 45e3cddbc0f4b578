// Control blocks: names from the tree, parameters found by those names and
// refreshed from the root, the tree's limits, and the filter responses.
#include <controllib/blocks.hpp>

#include <tav_test/hrt_fixture.h>
#include <parameters/param.h>
#include <tav_test/stdout_capture.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace control;

// The store on the fake clock; every test starts from the compiled defaults.
class ControlBlocks : public HrtTest
{
protected:
	static void SetUpTestSuite() { param_init(); }

	void SetUp() override
	{
		HrtTest::SetUp();
		param_reset_all();
	}

	// ASSERT_EQ returns from this helper only: after a failed set the calling test still goes on.
	static void setFloat(const char *name, float value)
	{
		ASSERT_EQ(param_set(param_find_no_notification(name), &value), 0) << name;
	}

	static void setInt(const char *name, int32_t value)
	{
		ASSERT_EQ(param_set(param_find_no_notification(name), &value), 0) << name;
	}

	// The name written into n bytes, and whether it fitted.
	static std::pair<std::string, bool> nameOf(const Block &block, size_t n = blockNameLengthMax)
	{
		// The spare byte past n catches a terminator written one place too far: the name would
		// then come out one character too long.
		std::vector<char> buf(n + 1, '#');
		const bool fits = block.getName(buf.data(), n);
		return {buf.data(), fits};
	}
};

TEST_F(ControlBlocks, BlockNamesJoinTheAncestorsNames)
{
	SuperBlock mpc(nullptr, "MPC");
	SuperBlock veld(&mpc, "VELD");
	Block lp(&veld, "LP");
	// An empty name adds neither text nor a separator, so the full name is the parent's, MPC_VELD.
	Block unnamed(&veld, "");
	// 31 + 1 + 7 = 39 characters fit; one more is cut, as is all below it.
	SuperBlock deep(nullptr, "A_VERY_LONG_BLOCK_NAME_OF_31_CH");
	SuperBlock fits(&deep, "ABCDEFG");
	SuperBlock cut(&deep, "ABCDEFGH");
	// Adds nothing itself, yet must report false: the name was already cut in its parent, and that
	// result has to pass down.
	Block below(&cut, "");

	struct Case {
		const Block *block;
		// Buffer size including the terminator: 4 bytes just hold MPC, while 5 bytes cut
		// MPC_VELD_LP to MPC_.
		size_t n;
		const char *expected;
		bool fits;
	} const cases[] = {
		{&mpc, blockNameLengthMax, "MPC", true},
		{&veld, blockNameLengthMax, "MPC_VELD", true},
		{&lp, blockNameLengthMax, "MPC_VELD_LP", true},
		{&unnamed, blockNameLengthMax, "MPC_VELD", true},
		{&lp, 5, "MPC_", false},
		{&mpc, 2, "M", false},
		{&mpc, 4, "MPC", true},
		{&fits, blockNameLengthMax, "A_VERY_LONG_BLOCK_NAME_OF_31_CH_ABCDEFG", true},
		{&cut, blockNameLengthMax, "A_VERY_LONG_BLOCK_NAME_OF_31_CH_ABCDEFG", false},
		{&below, blockNameLengthMax, "A_VERY_LONG_BLOCK_NAME_OF_31_CH_ABCDEFG", false},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		EXPECT_EQ(nameOf(*c.block, c.n), std::make_pair(std::string(c.expected), c.fits));
	}
}

TEST_F(ControlBlocks, ParametersAreFoundByTheBlockPrefix)
{
	SuperBlock mpc(nullptr, "MPC");
	SuperBlock veld(&mpc, "VELD");
	Block lp(&veld, "LP");

	struct Case {
		Block *block;
		const char *name;
		// Makes no difference in the last row, where there is no block to take a prefix from.
		bool parent_prefix;
		const char *expected;
	} const cases[] = {
		{&lp, "", true, "MPC_VELD_LP"},
		{&mpc, "XY_P", true, "MPC_XY_P"},
		{&veld, "MPC_Z_P", false, "MPC_Z_P"},
		{nullptr, "MPC_TKO_SPEED", true, "MPC_TKO_SPEED"},
	};

	// A block's list links the parameter objects themselves, and they cannot be copied. Held by
	// pointer, they stay where they are when the vector grows.
	std::vector<std::unique_ptr<BlockParamFloat>> params;

	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		params.push_back(std::make_unique<BlockParamFloat>(c.block, c.name, c.parent_prefix));
		const BlockParamFloat &param = *params.back();
		ASSERT_NE(param.handle(), PARAM_INVALID);
		EXPECT_STREQ(param.getName(), c.expected);
		EXPECT_TRUE(param_used(param.handle()));

		float stored = 0.f;
		ASSERT_EQ(param_get(param.handle(), &stored), 0);
		EXPECT_FLOAT_EQ(param.get(), stored);

		if (c.block != nullptr) {
			// Each block gets a single parameter in this table, so the head of its list must be
			// the one just made.
			EXPECT_EQ(c.block->getParams().head(), params.back().get());
		}
	}
}

TEST_F(ControlBlocks, MissingAndOverlongNamesAreReportedAndReadAsZero)
{
	SuperBlock mpc(nullptr, "MPC");
	Block unnamed(&mpc, "");
	// These are 31 characters; with the separator and the 10 of EXTRA_PART the full name would
	// need 42, more than the 39 that fit.
	SuperBlock deep(nullptr, "A_VERY_LONG_BLOCK_NAME_OF_30_CH");

	// Started before the parameters are made, because their constructors do the reporting. Each
	// gives two lines: one for the name, then one from the store when update() reads with the
	// invalid handle.
	tav_test::StdoutCapture capture;
	BlockParamFloat missing(&unnamed, "");
	BlockParamInt overlong(&deep, "EXTRA_PART");
	// A name cut to fit is never looked up.
	EXPECT_EQ(capture.text(),
		  "ERROR [controllib] error finding param: MPC\n"
		  "ERROR [parameters] get: param 65535 invalid\n"
		  "ERROR [controllib] param too long: EXTRA_PART\n"
		  "ERROR [parameters] get: param 65535 invalid\n");

	EXPECT_EQ(missing.handle(), PARAM_INVALID);
	EXPECT_EQ(overlong.handle(), PARAM_INVALID);
	EXPECT_EQ(missing.get(), 0.f);
	EXPECT_EQ(overlong.get(), 0);

	tav_test::StdoutCapture later;
	// A refresh does not look the name up again. It reads with the invalid handle, so only the
	// store complains, and the cached 0 stays.
	EXPECT_FALSE(missing.update());
	EXPECT_EQ(later.text(), "ERROR [parameters] get: param 65535 invalid\n");
	EXPECT_EQ(missing.get(), 0.f);
}

TEST_F(ControlBlocks, ParameterOfANameThatDoesNotFitIsRefused)
{
	// Every way a full name can pass 39 characters: the block's own name
	// (for a parameter named ""), the block's name under a parent whose
	// name was cut, and a name used without the prefix.
	SuperBlock deep(nullptr, "A_VERY_LONG_BLOCK_NAME_OF_31_CH");
	// 31 + 1 + 13 = 45 characters, cut to 39: of the last name only XY_P_AN is left, as the first
	// two rows expect.
	SuperBlock cut(&deep, "XY_P_AND_MORE");
	Block below(&cut, "");
	// 42 characters, too long even without a prefix. The message shows it whole because it prints
	// the name argument, not the cut buffer.
	const char *const long_name = "MPC_XY_P_AND_A_TAIL_THAT_MAKES_IT_TOO_LONG";

	struct Case {
		Block *block;
		const char *name;
		bool parent_prefix;
		// The name expected in the message: the parameter's own name or, if that is empty, as much
		// of the block's full name as fitted.
		const char *error;
	} const cases[] = {
		{&cut, "", true, "A_VERY_LONG_BLOCK_NAME_OF_31_CH_XY_P_AN"},
		{&below, "", true, "A_VERY_LONG_BLOCK_NAME_OF_31_CH_XY_P_AN"},
		{&below, "P", true, "P"},
		{&deep, long_name, false, long_name},
		{nullptr, long_name, true, long_name},
	};

	for (const Case &c : cases) {
		SCOPED_TRACE(c.error);
		tav_test::StdoutCapture capture;
		BlockParamFloat param(c.block, c.name, c.parent_prefix);
		EXPECT_EQ(param.handle(), PARAM_INVALID);
		EXPECT_EQ(capture.text(), std::string("ERROR [controllib] param too long: ") + c.error + "\n"
			  "ERROR [parameters] get: param 65535 invalid\n");
	}
}

// The position controller's blocks: a root "MPC" with a gain and three
// velocity derivatives, each with its low-pass child.
class PositionBlocks : public SuperBlock
{
public:
	PositionBlocks() : SuperBlock(nullptr, "MPC") {}

	// Members are built after the SuperBlock base, so the base is ready when each of them
	// registers with it through this.
	BlockParamFloat xyP{this, "XY_P"};
	// Siblings may share a name: the three LP children all resolve to MPC_VELD_LP, and each keeps
	// its own cached copy of it.
	BlockDerivative velX{this, "VELD"};
	BlockDerivative velY{this, "VELD"};
	BlockDerivative velZ{this, "VELD"};
	int refreshes{0};

protected:
	// Counts the calls of this hook; one updateParams() on the root has to make exactly one.
	void updateParamsSubclass() override { refreshes++; }
};

TEST_F(ControlBlocks, OneRefreshOfTheRootReachesEveryBlock)
{
	PositionBlocks mpc;
	const float lp_default = mpc.velX.getLP().getFCut();
	const float xy_p_default = mpc.xyP.get();

	setFloat("MPC_VELD_LP", 2.0f);
	setFloat("MPC_XY_P", 1.5f);
	// get() returns the cached copy, so a new store value must not show before updateParams().
	EXPECT_FLOAT_EQ(mpc.velZ.getLP().getFCut(), lp_default);
	EXPECT_FLOAT_EQ(mpc.xyP.get(), xy_p_default);

	mpc.updateParams();
	EXPECT_FLOAT_EQ(mpc.xyP.get(), 1.5f);
	EXPECT_EQ(mpc.refreshes, 1);

	// The low-pass filters sit two levels below the root, so the refresh has to pass through each
	// derivative to reach them. The time step set below takes the same path.
	for (const BlockDerivative *d : {&mpc.velX, &mpc.velY, &mpc.velZ}) {
		EXPECT_FLOAT_EQ(d->getLP().getFCut(), 2.0f);
	}

	mpc.setDt(0.02f);

	for (const BlockDerivative *d : {&mpc.velX, &mpc.velY, &mpc.velZ}) {
		EXPECT_FLOAT_EQ(d->getDt(), 0.02f);
		EXPECT_FLOAT_EQ(d->getLP().getDt(), 0.02f);
	}
}

TEST_F(ControlBlocks, TypedParametersReadTheirStoreValues)
{
	SuperBlock sys(nullptr, "SYS");
	// Starts at -1 so that the 0 checked below must come from the parameter's constructor, which
	// writes through a reference. The variable therefore has to outlive the parameter.
	int32_t autostart = -1;
	BlockParamInt autoconfig(&sys, "AUTOCONFIG");
	BlockParamBool has_mag(&sys, "HAS_MAG");
	BlockParam<int32_t &> autostart_param(&sys, "AUTOSTART", true, autostart);
	EXPECT_EQ(autostart, 0);

	setInt("SYS_AUTOCONFIG", 1);
	// 2 rather than 1, to show that the bool tests for non-zero and not for equality with 1.
	setInt("SYS_HAS_MAG", 2);
	setInt("SYS_AUTOSTART", 4001);
	sys.updateParams();

	EXPECT_EQ(autoconfig.get(), 1);
	EXPECT_TRUE(has_mag.get());
	EXPECT_EQ(autostart, 4001);

	setInt("SYS_HAS_MAG", 0);
	sys.updateParams();
	EXPECT_FALSE(has_mag.get());
}

TEST_F(ControlBlocks, RefreshStopsAtTheParameterAndChildLimits)
{
	// 112 parameters of one block: the last is not refreshed.
	Block gain(nullptr, "MPC_XY_P");
	std::vector<std::unique_ptr<BlockParamFloat>> params;

	for (int i = 0; i < maxParamsPerBlock + 1; i++) {
		// An empty name resolves to the block's full name, so each of these reads MPC_XY_P and the
		// single set below concerns them all.
		params.push_back(std::make_unique<BlockParamFloat>(&gain, ""));
	}

	const float xy_p_default = params.back()->get();
	setFloat("MPC_XY_P", 1.75f);

	// Capturing starts once the parameters exist, so the message checked here comes from the
	// refresh and not from adding one too many.
	tav_test::StdoutCapture capture;
	gain.updateParams();
	EXPECT_EQ(capture.text(), "ERROR [controllib] exceeded max params for block: MPC_XY_P\n");
	// Index 110 is the last parameter within the limit, index 111 the first beyond it, which must
	// keep its old value.
	EXPECT_FLOAT_EQ(params[maxParamsPerBlock - 1]->get(), 1.75f);
	EXPECT_FLOAT_EQ(params[maxParamsPerBlock]->get(), xy_p_default);

	// 102 children: the last is neither refreshed nor given the time step.
	SuperBlock mpc(nullptr, "MPC");
	std::vector<std::unique_ptr<BlockLowPass>> children;

	for (int i = 0; i < maxChildrenPerBlock + 1; i++) {
		// VELD_LP directly under MPC gives the same full name as LP under VELD under MPC, and so
		// the same cut-off parameter.
		children.push_back(std::make_unique<BlockLowPass>(&mpc, "VELD_LP"));
	}

	const float lp_default = children.back()->getFCut();
	setFloat("MPC_VELD_LP", 3.0f);

	tav_test::StdoutCapture children_capture;
	mpc.updateParams();
	mpc.setDt(0.5f);
	// One line from updateParams() and one from setDt(): each walk over the children meets the
	// limit on its own.
	EXPECT_EQ(children_capture.text(),
		  "ERROR [controllib] exceeded max children for block: MPC\n"
		  "ERROR [controllib] exceeded max children for block: MPC\n");
	EXPECT_FLOAT_EQ(children[maxChildrenPerBlock - 1]->getFCut(), 3.0f);
	EXPECT_FLOAT_EQ(children[maxChildrenPerBlock - 1]->getDt(), 0.5f);
	EXPECT_FLOAT_EQ(children[maxChildrenPerBlock]->getFCut(), lp_default);
	EXPECT_FLOAT_EQ(children[maxChildrenPerBlock]->getDt(), 0.0f);
}

TEST_F(ControlBlocks, DestroyedChildLeavesItsSiblingsLinked)
{
	SuperBlock root(nullptr, "MPC");
	Block first(&root, "A");
	auto middle = std::make_unique<Block>(&root, "B");
	Block last(&root, "C");

	// Both neighbours are still alive here, so the removal has to join them to each other. If it
	// did not, setDt() would miss one of them or run into the destroyed block.
	middle.reset();
	root.setDt(0.25f);

	EXPECT_EQ(root.getChildren().size(), 2u);
	EXPECT_FLOAT_EQ(first.getDt(), 0.25f);
	EXPECT_FLOAT_EQ(last.getDt(), 0.25f);
}

struct FilterCase {
	const char *name;
	float f_cut;                 // Hz
	float dt;                    // s
	std::vector<float> inputs;
	std::vector<float> outputs;  // NaN where the output is not finite
};

void expect_outputs(const FilterCase &c, const std::vector<float> &outputs)
{
	// Ends the helper on a length mismatch, before the loop could index past the end of the
	// expected values.
	ASSERT_EQ(outputs.size(), c.outputs.size());

	for (size_t i = 0; i < outputs.size(); i++) {
		SCOPED_TRACE(i);

		// NaN compares unequal to everything, itself included, so EXPECT_NEAR would fail even
		// where NaN is the right output.
		if (std::isnan(c.outputs[i])) {
			EXPECT_TRUE(std::isnan(outputs[i])) << outputs[i];

		} else {
			EXPECT_NEAR(outputs[i], c.outputs[i], 1e-5f);
		}
	}
}

TEST_F(ControlBlocks, LowPassResponses)
{
	// For the step, b = 0.3141593 and a = b / (1 + b) = 0.2390572; the next output is 0.2390572 +
	// 0.7609428 * 0.2390572 = 0.4209661. In the last row the NaN input becomes the state and is
	// returned, then the following 4 replaces it outright.
	const FilterCase cases[] = {
		{"step", 5.f, 0.01f, {0.f, 1.f, 1.f, 1.f, -1.f}, {0.f, 0.2390572f, 0.4209661f, 0.5593883f, 0.1866053f}},
		{"first sample sets the state", 1.f, 0.1f, {10.f, 0.f, 0.f}, {10.f, 6.1413045f, 3.7715622f}},
		{"dt 0 keeps the state", 5.f, 0.f, {2.f, 5.f, -3.f}, {2.f, 2.f, 2.f}},
		{"a non-finite state restarts", 5.f, 0.01f, {1.f, NAN, 4.f, 4.f}, {1.f, NAN, 4.f, 4.f}},
	};

	for (const FilterCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Set before the filter is made: its constructor reads the cut-off, and no updateParams()
		// follows.
		setFloat("MPC_VELD_LP", c.f_cut);
		BlockLowPass lp(nullptr, "MPC_VELD_LP");
		lp.setDt(c.dt);
		ASSERT_FLOAT_EQ(lp.getFCut(), c.f_cut);

		std::vector<float> outputs;

		for (float x : c.inputs) {
			outputs.push_back(lp.update(x));
		}

		expect_outputs(c, outputs);
	}
}

TEST_F(ControlBlocks, DerivativeResponses)
{
	// For the ramp, a = 3.926991 / 4.926991 = 0.7970363 and the slope is 0.5 / 0.125 = 4, so the
	// second output is 3.1881454. On the hold the slope is 0 and the output decays by the factor
	// 0.2029637, from 3.8352230 to 0.7784108.
	const FilterCase cases[] = {
		{"ramp then hold", 5.f, 0.125f, {2.f, 2.5f, 3.f, 3.f}, {0.f, 3.1881454f, 3.8352230f, 0.7784108f}},
		{"falling step", 2.f, 0.5f, {1.f, -1.f, -1.f}, {0.f, -3.4507898f, -0.4738023f}},
	};

	for (const FilterCase &c : cases) {
		SCOPED_TRACE(c.name);
		setFloat("MPC_VELD_LP", c.f_cut);
		BlockDerivative derivative(nullptr, "MPC_VELD");
		// Has to reach the LP child too: the quotient uses the derivative's own step, the filter
		// weight the child's.
		derivative.setDt(c.dt);

		// Once after construction and once more after a reset.
		for (int pass = 0; pass < 2; pass++) {
			SCOPED_TRACE(pass);
			std::vector<float> outputs;

			for (float x : c.inputs) {
				outputs.push_back(derivative.update(x));
			}

			expect_outputs(c, outputs);
			// Leaves NaN as the filter state; the next update() feeds the filter 0, which becomes
			// its state, so the second pass must repeat the first.
			derivative.reset();
		}
	}
}

} // namespace
