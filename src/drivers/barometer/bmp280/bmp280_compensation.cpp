// Compensation of the BMP280's raw values with its trimming coefficients.

#include "bmp280.h"

#include <math.h>

namespace bmp280
{

// Folds the fixed scale factors into the trimming values once, so that compensate() is left with
// short polynomials for each sample.
Coefficients derive_coefficients(const Calibration &cal)
{
	Coefficients f{};
	// Brings t1 to the scale of the 20-bit raw value: 27504 becomes 440064.
	f.t1 = static_cast<float>(cal.t1) * powf(2.f, 4.f);
	f.t2 = static_cast<float>(cal.t2) * powf(2.f, -14.f);
	f.t3 = static_cast<float>(cal.t3) * powf(2.f, -34.f);

	f.p1 = static_cast<float>(cal.p1) * (-0.00016f);
	f.p2 = static_cast<float>(cal.p1) * static_cast<float>(cal.p2) * (-4.6566128e-15f);
	f.p3 = static_cast<float>(cal.p1) * static_cast<float>(cal.p3) * (-4.440892e-21f);

	// The 2^20 offset makes the numerator of x negative; p1 is negative too, so x comes out
	// positive.
	f.p4 = static_cast<float>(cal.p4) * powf(2.f, 4.f) - powf(2.f, 20.f);
	f.p5 = static_cast<float>(cal.p5) * powf(2.f, -14.f);
	f.p6 = static_cast<float>(cal.p6) * powf(2.f, -31.f);

	f.p7 = static_cast<float>(cal.p7) * powf(2.f, -4.f);
	f.p8 = static_cast<float>(cal.p8) * powf(2.f, -19.f) + 1.f;
	f.p9 = static_cast<float>(cal.p9) * powf(2.f, -35.f);
	return f;
}

static int32_t raw20(uint8_t msb, uint8_t lsb, uint8_t xlsb)
{
	// The low four bits of xlsb are dropped: 0x7E, 0xED, 0x00 give 0x7EED0, which is 519888.
	return (static_cast<int32_t>(msb) << 12) | (static_cast<int32_t>(lsb) << 4) | (static_cast<int32_t>(xlsb) >> 4);
}

int32_t raw_pressure(const Measurement &d)
{
	return raw20(d.p_msb, d.p_lsb, d.p_xlsb);
}

int32_t raw_temperature(const Measurement &d)
{
	return raw20(d.t_msb, d.t_lsb, d.t_xlsb);
}

void compensate(const Coefficients &f, int32_t raw_t, int32_t raw_p, float *temperature, float *pressure)
{
	// Temperature, and t_fine, which the pressure depends on.
	const float d = static_cast<float>(raw_t) - f.t1;
	// With raw_t 519888 and t1 440064, d is 79824 and t_fine about 128422, or 25.08 degrees.
	const float t_fine = (f.t3 * d + f.t2) * d;
	*temperature = t_fine / 5120.f;

	// 128000 / 5120 is 25, so the pressure polynomials are centred on 25 degrees Celsius.
	const float tf = t_fine - 128000.f;
	const float x1 = (f.p6 * tf + f.p5) * tf + f.p4;
	const float y1 = (f.p3 * tf + f.p2) * tf + f.p1;
	const float x = (static_cast<float>(raw_p) + x1) / y1;
	*pressure = (f.p9 * x + f.p8) * x + f.p7;
}

} // namespace bmp280
