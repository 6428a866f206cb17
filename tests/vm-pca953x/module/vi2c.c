// SPDX-License-Identifier: GPL-2.0
/*
 * Test module for the expander tier: two virtual I2C adapters, registered as
 * buses 1 and 2, whose addresses 0x20-0x27 answer as 16-line I/O expanders
 * with the register file of their datasheet, and a small on-board GPIO chip
 * whose irq chip carries one active-low INT line per expander (bus 1's on
 * lines 24-31, bus 2's on lines 16-23). Each adapter has the I2C core's own
 * bus lock, so transfers on the two buses overlap in time as on two
 * controllers; bus 2's clients exist only once created through `client`.
 *
 * Register file per address (command byte = register index 0-7):
 *   0/1 input ports (read only), 2/3 output latches (power-on 0xff),
 *   4/5 polarity inversion (power-on 0x00), 6/7 configuration (1 = input,
 *   power-on 0xff). A transfer starts at the register its command byte names
 *   (or the last one named); each further data byte moves to the other
 *   register of the pair, so a two-byte access covers both ports.
 * INT is asserted while an input pin differs from its level at the last read
 * of its input port, and released by that read.
 *
 * Controls, per address in /sys/kernel/debug/vi2c/ADDR/ (bus 1, ADDR as "20")
 * and /sys/kernel/debug/vi2c/bus2/ADDR/ (bus 2):
 *   pull      write "LINE LEVEL": the level the outside world drives
 *   levels    read: one character per line, the level on the pin
 *   present   1 answers, 0 every transfer fails with the errno in `nack`
 *   nack      the errno of a missing address (default ENXIO)
 *   inject    write "ERRNO N": the next N transfers fail with ERRNO
 *   bus_hz    bus clock: each transfer takes its bit count at that rate
 *   bus_us    a further fixed time per transfer (a controller's time-out)
 *   power_loss write anything: the registers go back to power-on values
 *   output, config, polarity: read back as 16-bit hex (bit n = line n)
 *   transfers read: transfers addressed to it; write 0 to clear
 *   client    1 creates the I2C client (the expander driver binds to it),
 *             0 deletes it; read: whether it exists
 *   int       read: the INT line's level (0 asserted); write 0: the INT wire
 *             is broken (the line stays released whatever the pins do),
 *             1: mended. A pull or pulse that asserts INT raises the
 *             interrupt at once, as a board's interrupt controller takes a
 *             level in microseconds: a read of the port by anyone before the
 *             expander driver's handler runs cannot hide the change from it.
 *   irq       read: 1 while the expander's interrupt is masked, from its
 *             raising until the expander driver's handler has finished and
 *             read the port; 0 when idle
 *   pulse     write "LINE US": the line's level flipped for US microseconds
 *             and back. With US 0 the pulse is shorter than any read: INT
 *             fires and the read it causes finds the level back (the bus
 *             waits for the pulse's end, so no read can see it).
 * /sys/kernel/debug/vi2c/transfers: the sum over both buses.
 * /sys/kernel/debug/vi2c/bus_sleep: 0 (default) spins a transfer's bus time
 *   on the CPU, exact to the clock; 1 sleeps it, as a real controller's
 *   driver waits for its completion interrupt, leaving the CPU to others (a
 *   sleep ends late by the timer's lateness).
 *
 * Test only; not for any real system.
 */
#include <linux/debugfs.h>
#include <linux/delay.h>
#include <linux/gpio/driver.h>
#include <linux/i2c.h>
#include <linux/interrupt.h>
#include <linux/irq.h>
#include <linux/ktime.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/workqueue.h>

#define VI2C_FIRST_ADDR 0x20
#define VI2C_ADDRS 8 /* per bus */
#define VI2C_BUSES 2
#define VI2C_EXPANDERS (VI2C_ADDRS * VI2C_BUSES)
#define VI2C_REGS 8
#define VI2C_SOC_LINES 32
#define VI2C_FIRST_INT_LINE 24 /* INT of bus 1's 0x20 is on-board line 24, and so on */
#define VI2C_BUS2_FIRST_INT_LINE 16 /* bus 2's below them, so the chip keeps its size */
#define VI2C_PLACEHOLDERS 3

struct vi2c_expander {
	u8 addr;
	u8 bus; /* 1 or 2 */
	spinlock_t lock; /* the fields below; transfers and controls */
	u8 regs[VI2C_REGS];
	u8 cmd;
	u16 outside; /* level driven onto each pin from outside */
	u16 last_read; /* input pins at the last read of their port */
	bool present;
	bool int_broken;
	int nack;
	int inject_errno;
	int inject_count;
	u32 bus_hz;
	u32 bus_us;
	u64 transfers;
	struct i2c_client *client; /* under vi2c_client_lock */
	struct dentry *dir;
};

/* Bus 1's 0x20-0x27, then bus 2's: index (bus - 1) * 8 + address - 0x20. */
static struct vi2c_expander expanders[VI2C_EXPANDERS];
static struct i2c_adapter adapters[VI2C_BUSES];
static DEFINE_MUTEX(vi2c_client_lock);
static bool bus_sleep;
static struct dentry *debug_root;

/* ---- register file ---- */

static void power_on_values(struct vi2c_expander *e)
{
	memset(e->regs, 0, sizeof(e->regs));
	e->regs[2] = e->regs[3] = 0xff;
	e->regs[6] = e->regs[7] = 0xff;
	e->cmd = 0;
}

static u16 reg16(const struct vi2c_expander *e, int low)
{
	return e->regs[low] | (e->regs[low + 1] << 8);
}

/* A pin configured as output carries its latch; an input the outside level. */
static u16 pin_levels(const struct vi2c_expander *e)
{
	u16 inputs = reg16(e, 6);

	return (e->outside & inputs) | (reg16(e, 2) & ~inputs);
}

static u8 input_port(const struct vi2c_expander *e, int port)
{
	return ((pin_levels(e) ^ reg16(e, 4)) >> (8 * port)) & 0xff;
}

/* A card that is not there drives nothing: the pulled-up line reads released. */
static bool int_asserted(const struct vi2c_expander *e)
{
	return e->present && !e->int_broken && ((pin_levels(e) ^ e->last_read) & reg16(e, 6)) != 0;
}

static u8 read_reg(struct vi2c_expander *e, u8 reg)
{
	if (reg < 2) {
		u16 mask = 0xff << (8 * reg);

		e->last_read = (e->last_read & ~mask) | (pin_levels(e) & mask);
		return input_port(e, reg);
	}
	return e->regs[reg];
}

static void write_reg(struct vi2c_expander *e, u8 reg, u8 value)
{
	if (reg >= 2)
		e->regs[reg] = value;
}

static void next_reg(struct vi2c_expander *e)
{
	e->cmd ^= 1;
}

/* ---- the on-board chip with the INT lines ---- */

struct vi2c_soc {
	struct gpio_chip gc;
	spinlock_t lock;
	u32 latch;
	unsigned long unmasked; /* bit n: INT of expander n */
	struct work_struct fire;
};

static struct vi2c_soc soc;
static struct gpio_chip placeholders[VI2C_PLACEHOLDERS];

static bool is_int_line(unsigned int offset)
{
	return offset >= VI2C_BUS2_FIRST_INT_LINE && offset < VI2C_FIRST_INT_LINE + VI2C_ADDRS;
}

static unsigned int int_line_of(int n)
{
	return n < VI2C_ADDRS ? VI2C_FIRST_INT_LINE + n : VI2C_BUS2_FIRST_INT_LINE + (n - VI2C_ADDRS);
}

/* The index in expanders[] of the card whose INT an on-board line carries. */
static int expander_of_line(unsigned int offset)
{
	return offset >= VI2C_FIRST_INT_LINE ? offset - VI2C_FIRST_INT_LINE
					     : VI2C_ADDRS + (offset - VI2C_BUS2_FIRST_INT_LINE);
}

/* A level-triggered line: fire while asserted and unmasked. */
static void vi2c_fire(struct work_struct *work)
{
	int n;

	for (n = 0; n < VI2C_EXPANDERS; n++) {
		struct vi2c_expander *e = &expanders[n];
		unsigned long flags;
		bool asserted;

		if (!test_bit(n, &soc.unmasked))
			continue;
		spin_lock_irqsave(&e->lock, flags);
		asserted = int_asserted(e);
		spin_unlock_irqrestore(&e->lock, flags);
		if (asserted)
			generic_handle_domain_irq_safe(soc.gc.irq.domain, int_line_of(n));
	}
}

static int soc_get(struct gpio_chip *gc, unsigned int offset)
{
	if (is_int_line(offset)) {
		struct vi2c_expander *e = &expanders[expander_of_line(offset)];
		unsigned long flags;
		int level;

		spin_lock_irqsave(&e->lock, flags);
		level = int_asserted(e) ? 0 : 1;
		spin_unlock_irqrestore(&e->lock, flags);
		return level;
	}
	return !!(READ_ONCE(soc.latch) & BIT(offset));
}

static void soc_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	unsigned long flags;

	if (is_int_line(offset))
		return;
	spin_lock_irqsave(&soc.lock, flags);
	if (value)
		soc.latch |= BIT(offset);
	else
		soc.latch &= ~BIT(offset);
	spin_unlock_irqrestore(&soc.lock, flags);
}

static int soc_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return is_int_line(offset) ? GPIO_LINE_DIRECTION_IN : GPIO_LINE_DIRECTION_OUT;
}

static int soc_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return is_int_line(offset) ? 0 : -EINVAL;
}

static int soc_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	if (is_int_line(offset))
		return -EINVAL;
	soc_set(gc, offset, value);
	return 0;
}

static void soc_irq_mask(struct irq_data *d)
{
	irq_hw_number_t hw = irqd_to_hwirq(d);

	clear_bit(expander_of_line(hw), &soc.unmasked);
	gpiochip_disable_irq(&soc.gc, hw);
}

static void soc_irq_unmask(struct irq_data *d)
{
	irq_hw_number_t hw = irqd_to_hwirq(d);

	gpiochip_enable_irq(&soc.gc, hw);
	set_bit(expander_of_line(hw), &soc.unmasked);
	schedule_work(&soc.fire);
}

static int soc_irq_set_type(struct irq_data *d, unsigned int type)
{
	if (!is_int_line(irqd_to_hwirq(d)))
		return -EINVAL;
	if (type != IRQ_TYPE_LEVEL_LOW && type != IRQ_TYPE_NONE)
		return -EINVAL;
	irq_set_handler_locked(d, handle_level_irq);
	return 0;
}

static const struct irq_chip soc_irq_chip = {
	.name = "vi2c-int",
	.irq_mask = soc_irq_mask,
	.irq_unmask = soc_irq_unmask,
	.irq_set_type = soc_irq_set_type,
	.flags = IRQCHIP_IMMUTABLE,
	GPIOCHIP_IRQ_RESOURCE_HELPERS,
};

static int soc_register(void)
{
	struct gpio_irq_chip *girq = &soc.gc.irq;

	spin_lock_init(&soc.lock);
	INIT_WORK(&soc.fire, vi2c_fire);
	soc.gc.label = "soc";
	soc.gc.ngpio = VI2C_SOC_LINES;
	soc.gc.base = -1;
	soc.gc.owner = THIS_MODULE;
	soc.gc.get = soc_get;
	soc.gc.set = soc_set;
	soc.gc.get_direction = soc_get_direction;
	soc.gc.direction_input = soc_direction_input;
	soc.gc.direction_output = soc_direction_output;
	gpio_irq_chip_set_chip(girq, &soc_irq_chip);
	girq->handler = handle_level_irq;
	girq->default_type = IRQ_TYPE_NONE;
	return gpiochip_add_data(&soc.gc, &soc);
}

/* Chips 1-3 stand for the other on-board banks, so expanders start at 4. */
static int placeholders_register(void)
{
	static const char *const labels[VI2C_PLACEHOLDERS] = { "board1", "board2", "board3" };
	int n, ret;

	for (n = 0; n < VI2C_PLACEHOLDERS; n++) {
		struct gpio_chip *gc = &placeholders[n];

		gc->label = labels[n];
		gc->ngpio = 32;
		gc->base = -1;
		gc->owner = THIS_MODULE;
		ret = gpiochip_add_data(gc, NULL);
		if (ret) {
			while (--n >= 0)
				gpiochip_remove(&placeholders[n]);
			return ret;
		}
	}
	return 0;
}

/* ---- the adapter ---- */

/* Start, stop and nine clocks per byte (address byte included) of each message. */
static u32 transfer_bits(const struct i2c_msg *msgs, int num, bool nacked)
{
	u32 bits = 2;
	int i;

	if (nacked)
		return bits + 9;
	for (i = 0; i < num; i++)
		bits += 9 * (1 + msgs[i].len);
	return bits;
}

static void spend_bus_time(u32 hz, u32 extra_us, u32 bits)
{
	u64 us = extra_us;

	if (hz)
		us += div_u64((u64)bits * 1000000, hz);
	if (!us)
		return;
	if (READ_ONCE(bus_sleep)) {
		usleep_range(us, us);
		return;
	}
	/*
	 * Short times are spun on the clock: a sleep overshoots by the timer's
	 * slack, and a delay loop follows its calibration, which emulation skews.
	 */
	if (us <= 2000) {
		ktime_t end = ktime_add_us(ktime_get(), us);

		while (ktime_before(ktime_get(), end))
			cpu_relax();
	} else {
		usleep_range(us, us + 50);
	}
}

/*
 * Called under the adapter's own bus lock (the I2C core's), which serialises
 * the transfers of one bus only: the two buses' transfers, bus time included,
 * run side by side.
 */
static int vi2c_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct vi2c_expander *e;
	unsigned long flags;
	int error = 0, i, j;
	bool int_changed;
	u32 hz, us;

	if (num < 1 || msgs[0].addr < VI2C_FIRST_ADDR || msgs[0].addr >= VI2C_FIRST_ADDR + VI2C_ADDRS)
		return -ENXIO;
	e = &expanders[(adap - adapters) * VI2C_ADDRS + msgs[0].addr - VI2C_FIRST_ADDR];

	spin_lock_irqsave(&e->lock, flags);
	e->transfers++;
	hz = e->bus_hz;
	us = e->bus_us;
	if (!e->present) {
		error = e->nack;
	} else if (e->inject_count > 0) {
		e->inject_count--;
		error = e->inject_errno;
	}
	if (!error) {
		bool before = int_asserted(e);

		for (i = 0; i < num; i++) {
			struct i2c_msg *m = &msgs[i];

			if (m->flags & I2C_M_RD) {
				for (j = 0; j < m->len; j++, next_reg(e))
					m->buf[j] = read_reg(e, e->cmd);
			} else if (m->len > 0) {
				e->cmd = m->buf[0] & (VI2C_REGS - 1);
				for (j = 1; j < m->len; j++, next_reg(e))
					write_reg(e, e->cmd, m->buf[j]);
			}
		}
		int_changed = before != int_asserted(e);
	} else {
		int_changed = false;
	}
	spin_unlock_irqrestore(&e->lock, flags);

	spend_bus_time(hz, us, transfer_bits(msgs, num, error != 0));
	if (int_changed)
		schedule_work(&soc.fire);
	return error ? -error : num;
}

static u32 vi2c_functionality(struct i2c_adapter *adap)
{
	return I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
}

static const struct i2c_algorithm vi2c_algorithm = {
	.master_xfer = vi2c_xfer,
	.functionality = vi2c_functionality,
};

/* ---- clients ---- */

static int client_create(struct vi2c_expander *e)
{
	struct i2c_board_info info = { I2C_BOARD_INFO("pca9555", e->addr) };
	struct i2c_client *client;
	int irq;

	if (e->client)
		return 0;
	irq = soc.gc.to_irq(&soc.gc, int_line_of(e - expanders));
	if (irq <= 0)
		return irq ? irq : -ENXIO;
	irq_set_irq_type(irq, IRQ_TYPE_LEVEL_LOW);
	info.irq = irq;
	client = i2c_new_client_device(&adapters[e->bus - 1], &info);
	if (IS_ERR(client))
		return PTR_ERR(client);
	e->client = client;
	return 0;
}

static void client_delete(struct vi2c_expander *e)
{
	if (!e->client)
		return;
	i2c_unregister_device(e->client);
	e->client = NULL;
}

/* ---- pulses ---- */

/* Raises the expander's interrupt now if it is asserted and unmasked; with
 * e->lock held. The expander driver's handler is a thread: this only wakes it. */
static void fire_now(struct vi2c_expander *e)
{
	int n = e - expanders;

	if (test_bit(n, &soc.unmasked) && int_asserted(e))
		generic_handle_domain_irq_safe(soc.gc.irq.domain, int_line_of(n));
}

static void flip(struct vi2c_expander *e, unsigned int line)
{
	e->outside ^= BIT(line);
}

static void pulse(struct vi2c_expander *e, unsigned int line, unsigned int us)
{
	unsigned long flags;

	spin_lock_irqsave(&e->lock, flags);
	flip(e, line);
	if (!us) {
		/*
		 * The interrupt's handler reads the port over the bus, which
		 * takes this lock: by then the level is back.
		 */
		fire_now(e);
		flip(e, line);
		spin_unlock_irqrestore(&e->lock, flags);
		return;
	}
	fire_now(e);
	spin_unlock_irqrestore(&e->lock, flags);
	fsleep(us);
	spin_lock_irqsave(&e->lock, flags);
	flip(e, line);
	spin_unlock_irqrestore(&e->lock, flags);
	schedule_work(&soc.fire);
}

/* ---- debugfs controls ---- */

enum vi2c_control {
	CTL_PULL, CTL_LEVELS, CTL_PRESENT, CTL_NACK, CTL_INJECT, CTL_BUS_HZ, CTL_BUS_US,
	CTL_POWER_LOSS, CTL_OUTPUT, CTL_CONFIG, CTL_POLARITY, CTL_TRANSFERS, CTL_CLIENT, CTL_INT, CTL_PULSE,
	CTL_IRQ,
};

static const char *const control_names[] = {
	"pull", "levels", "present", "nack", "inject", "bus_hz", "bus_us",
	"power_loss", "output", "config", "polarity", "transfers", "client", "int", "pulse",
	"irq",
};

struct vi2c_file {
	struct vi2c_expander *e;
	enum vi2c_control control;
};

static struct vi2c_file files[VI2C_EXPANDERS][ARRAY_SIZE(control_names)];

static ssize_t control_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vi2c_file *f = file->private_data;
	struct vi2c_expander *e = f->e;
	char text[40];
	unsigned long flags;
	int len = 0, i;
	u16 levels;

	if (f->control == CTL_CLIENT) {
		mutex_lock(&vi2c_client_lock);
		len = scnprintf(text, sizeof(text), "%d\n", e->client ? 1 : 0);
		mutex_unlock(&vi2c_client_lock);
		return simple_read_from_buffer(ubuf, count, ppos, text, len);
	}
	spin_lock_irqsave(&e->lock, flags);
	switch (f->control) {
	case CTL_LEVELS:
		levels = pin_levels(e);
		for (i = 0; i < 16; i++)
			text[len++] = (levels & BIT(i)) ? '1' : '0';
		text[len++] = '\n';
		break;
	case CTL_PRESENT:
		len = scnprintf(text, sizeof(text), "%d\n", e->present);
		break;
	case CTL_NACK:
		len = scnprintf(text, sizeof(text), "%d\n", e->nack);
		break;
	case CTL_INJECT:
		len = scnprintf(text, sizeof(text), "%d %d\n", e->inject_errno, e->inject_count);
		break;
	case CTL_BUS_HZ:
		len = scnprintf(text, sizeof(text), "%u\n", e->bus_hz);
		break;
	case CTL_BUS_US:
		len = scnprintf(text, sizeof(text), "%u\n", e->bus_us);
		break;
	case CTL_OUTPUT:
		len = scnprintf(text, sizeof(text), "%04x\n", reg16(e, 2));
		break;
	case CTL_POLARITY:
		len = scnprintf(text, sizeof(text), "%04x\n", reg16(e, 4));
		break;
	case CTL_CONFIG:
		len = scnprintf(text, sizeof(text), "%04x\n", reg16(e, 6));
		break;
	case CTL_TRANSFERS:
		len = scnprintf(text, sizeof(text), "%llu\n", e->transfers);
		break;
	case CTL_INT:
		len = scnprintf(text, sizeof(text), "%d\n", int_asserted(e) ? 0 : 1);
		break;
	case CTL_IRQ:
		len = scnprintf(text, sizeof(text), "%d\n", test_bit(e - expanders, &soc.unmasked) ? 0 : 1);
		break;
	default:
		break;
	}
	spin_unlock_irqrestore(&e->lock, flags);
	if (!len)
		return -EINVAL;
	return simple_read_from_buffer(ubuf, count, ppos, text, len);
}

static ssize_t control_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vi2c_file *f = file->private_data;
	struct vi2c_expander *e = f->e;
	unsigned int a = 0, b = 0;
	unsigned long flags;
	bool int_changed = false;
	char text[40];
	int fields, ret = 0;

	if (count >= sizeof(text))
		return -EINVAL;
	if (copy_from_user(text, ubuf, count))
		return -EFAULT;
	text[count] = '\0';
	fields = sscanf(text, "%u %u", &a, &b);

	if (f->control == CTL_CLIENT) {
		if (fields < 1)
			return -EINVAL;
		mutex_lock(&vi2c_client_lock);
		if (a)
			ret = client_create(e);
		else
			client_delete(e);
		mutex_unlock(&vi2c_client_lock);
		return ret ? ret : count;
	}

	if (f->control == CTL_PULSE) {
		if (fields != 2 || a >= 16 || b > 1000000)
			return -EINVAL;
		pulse(e, a, b);
		return count;
	}

	spin_lock_irqsave(&e->lock, flags);
	switch (f->control) {
	case CTL_PULL:
		if (fields != 2 || a >= 16 || b > 1) {
			ret = -EINVAL;
			break;
		}
		int_changed = int_asserted(e);
		e->outside = b ? (e->outside | BIT(a)) : (e->outside & ~BIT(a));
		int_changed = int_changed != int_asserted(e);
		if (int_changed)
			fire_now(e);
		break;
	case CTL_PRESENT:
		int_changed = int_asserted(e);
		e->present = fields >= 1 && a;
		int_changed = int_changed != int_asserted(e);
		break;
	case CTL_INT:
		int_changed = int_asserted(e);
		e->int_broken = fields >= 1 && a == 0;
		int_changed = int_changed != int_asserted(e);
		break;
	case CTL_NACK:
		if (fields < 1 || a == 0 || a > 4095)
			ret = -EINVAL;
		else
			e->nack = a;
		break;
	case CTL_INJECT:
		if (fields != 2 || a > 4095) {
			ret = -EINVAL;
			break;
		}
		e->inject_errno = a;
		e->inject_count = a ? b : 0;
		break;
	case CTL_BUS_HZ:
		e->bus_hz = fields >= 1 ? a : 0;
		break;
	case CTL_BUS_US:
		e->bus_us = fields >= 1 ? a : 0;
		break;
	case CTL_POWER_LOSS:
		power_on_values(e);
		break;
	case CTL_TRANSFERS:
		e->transfers = 0;
		break;
	default:
		ret = -EPERM;
		break;
	}
	spin_unlock_irqrestore(&e->lock, flags);
	if (int_changed)
		schedule_work(&soc.fire);
	return ret ? ret : count;
}

static const struct file_operations control_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.read = control_read,
	.write = control_write,
	.llseek = default_llseek,
};

static int total_transfers_show(struct seq_file *s, void *unused)
{
	u64 sum = 0;
	int n;

	for (n = 0; n < VI2C_EXPANDERS; n++)
		sum += READ_ONCE(expanders[n].transfers);
	seq_printf(s, "%llu\n", sum);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(total_transfers);

static void debugfs_create(void)
{
	struct dentry *bus2;
	int n;
	size_t c;

	debug_root = debugfs_create_dir("vi2c", NULL);
	bus2 = debugfs_create_dir("bus2", debug_root);
	debugfs_create_file("transfers", 0444, debug_root, NULL, &total_transfers_fops);
	debugfs_create_bool("bus_sleep", 0644, debug_root, &bus_sleep);
	for (n = 0; n < VI2C_EXPANDERS; n++) {
		struct vi2c_expander *e = &expanders[n];
		char name[8];

		snprintf(name, sizeof(name), "%02x", e->addr);
		e->dir = debugfs_create_dir(name, e->bus == 1 ? debug_root : bus2);
		for (c = 0; c < ARRAY_SIZE(control_names); c++) {
			files[n][c].e = e;
			files[n][c].control = c;
			debugfs_create_file(control_names[c], 0644, e->dir, &files[n][c], &control_fops);
		}
	}
}

static int __init vi2c_init(void)
{
	int b, n, ret;

	for (n = 0; n < VI2C_EXPANDERS; n++) {
		struct vi2c_expander *e = &expanders[n];

		e->addr = VI2C_FIRST_ADDR + n % VI2C_ADDRS;
		e->bus = 1 + n / VI2C_ADDRS;
		spin_lock_init(&e->lock);
		power_on_values(e);
		e->outside = 0xffff;
		e->last_read = 0xffff;
		e->present = true;
		e->nack = ENXIO;
	}
	ret = soc_register();
	if (ret)
		return ret;
	ret = placeholders_register();
	if (ret)
		goto err_soc;
	for (b = 0; b < VI2C_BUSES; b++) {
		struct i2c_adapter *adapter = &adapters[b];

		adapter->owner = THIS_MODULE;
		adapter->algo = &vi2c_algorithm;
		adapter->nr = b + 1;
		/* Bus 1 keeps the name it had alone. */
		if (b == 0)
			strscpy(adapter->name, "vi2c", sizeof(adapter->name));
		else
			snprintf(adapter->name, sizeof(adapter->name), "vi2c%d", b + 1);
		ret = i2c_add_numbered_adapter(adapter);
		if (ret)
			goto err_adapters;
	}
	debugfs_create();
	return 0;

err_adapters:
	while (--b >= 0)
		i2c_del_adapter(&adapters[b]);
	for (n = VI2C_PLACEHOLDERS - 1; n >= 0; n--)
		gpiochip_remove(&placeholders[n]);
err_soc:
	gpiochip_remove(&soc.gc);
	return ret;
}

static void __exit vi2c_exit(void)
{
	int n;

	debugfs_remove_recursive(debug_root);
	mutex_lock(&vi2c_client_lock);
	for (n = 0; n < VI2C_EXPANDERS; n++)
		client_delete(&expanders[n]);
	mutex_unlock(&vi2c_client_lock);
	for (n = VI2C_BUSES - 1; n >= 0; n--)
		i2c_del_adapter(&adapters[n]);
	for (n = VI2C_PLACEHOLDERS - 1; n >= 0; n--)
		gpiochip_remove(&placeholders[n]);
	gpiochip_remove(&soc.gc);
	cancel_work_sync(&soc.fire);
}

module_init(vi2c_init);
module_exit(vi2c_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Two virtual I2C buses of 16-line expanders with INT lines, for tests");
