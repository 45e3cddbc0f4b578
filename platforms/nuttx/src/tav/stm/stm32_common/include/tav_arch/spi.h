#pragma once

// The operating system's SPI bus interface: a bus handle whose operations
// lock the bus, drive chip selects and exchange words full duplex.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Clock polarity and phase.
enum spi_mode_e {
	SPIDEV_MODE0 = 0,   // idle low, sample on the leading edge
	SPIDEV_MODE1 = 1,   // idle low, sample on the trailing edge
	SPIDEV_MODE2 = 2,   // idle high, sample on the leading edge
	SPIDEV_MODE3 = 3,   // idle high, sample on the trailing edge
};

// Answer bit of status(): a device is present at the chip select.
#define SPI_STATUS_PRESENT 0x01

struct spi_dev_s;

struct spi_ops_s {
	// Takes (true) or gives back (false) exclusive use of the bus; 0 or a negative errno.
	int (*lock)(struct spi_dev_s *dev, bool lock);
	// Asserts or releases the chip select of the device `devid`.
	void (*select)(struct spi_dev_s *dev, uint32_t devid, bool selected);
	// Sets the clock; returns the clock in effect.
	uint32_t (*setfrequency)(struct spi_dev_s *dev, uint32_t frequency);
	void (*setmode)(struct spi_dev_s *dev, enum spi_mode_e mode);
	// Word size in bits: 8, or 16 for words of two bytes, high byte first.
	void (*setbits)(struct spi_dev_s *dev, int nbits);
	uint8_t (*status)(struct spi_dev_s *dev, uint32_t devid);
	// Exchanges `nwords` words. A null `txbuffer` sends all ones, a null
	// `rxbuffer` drops what comes back.
	void (*exchange)(struct spi_dev_s *dev, const void *txbuffer, void *rxbuffer, size_t nwords);
};

struct spi_dev_s {
	const struct spi_ops_s *ops;
};

#define SPI_LOCK(d, l)              ((d)->ops->lock((d), (l)))
#define SPI_SELECT(d, id, s)        ((d)->ops->select((d), (id), (s)))
#define SPI_SETFREQUENCY(d, f)      ((d)->ops->setfrequency((d), (f)))
#define SPI_SETMODE(d, m)           ((d)->ops->setmode((d), (m)))
#define SPI_SETBITS(d, b)           ((d)->ops->setbits((d), (b)))
#define SPI_STATUS(d, id)           ((d)->ops->status((d), (id)))
#define SPI_EXCHANGE(d, t, r, n)    ((d)->ops->exchange((d), (t), (r), (n)))

#ifdef __cplusplus
}
#endif
