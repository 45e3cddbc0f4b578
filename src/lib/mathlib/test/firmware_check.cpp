// Instantiates the math library templates under the firmware's compile options.
#include <mathlib/mathlib.h>

// Explicit instantiation compiles every member of the class, including ones nothing calls, so a
// compile error in them shows up here.
template class math::LowPassFilter2p<float>;
template class math::LowPassFilter2p<matrix::Vector3f>;
template class math::NotchFilter<float>;
template class math::NotchFilter<matrix::Vector3f>;
template class AlphaFilter<float>;
template class AlphaFilter<matrix::Vector2f>;
template class math::MedianFilter<float, 9>;
template class math::WelfordMean<float>;
template class math::WelfordMeanVector<float, 3>;

float mathlib_firmware_check(float x)
{
	// The array lengths instantiate interpolateN for N = 3 and N = 5; x = 0.3 on y5 scales to 1.2,
	// takes segment 1 and gives 1.2.
	const float y3[3] = {0.f, 1.f, 2.f};
	const float y5[5] = {0.f, 1.f, 2.f, 3.f, 4.f};
	return math::expo(x, 0.5f) + math::superexpo(x, 0.5f, 0.3f) + math::expo_deadzone(x, 0.2f, 0.1f)
	       + math::interpolateN(x, y3) + math::interpolateN(x, y5) + math::radians(x) + math::degrees(x)
	       + float(math::negate(int16_t(x)));
}
