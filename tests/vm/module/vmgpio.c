// SPDX-License-Identifier: GPL-2.0
/*
 * Test-only GPIO chips for the real-kernel test tier.
 *
 * Registers a few placeholder chips first, so that the expander-like chips
 * after them get the numbers they get on the RTU (4 and up), then one chip
 * per label in the "labels" parameter. The expander-like chips sleep like an
 * I2C expander, and each chip can be steered from user space through debugfs,
 * under <debugfs>/vmgpio/<label>/:
 *
 *   pull        write "LINE LEVEL": the level the outside world puts on LINE
 *               (what an input reads)
 *   levels      read: one character per line, the level on the line (the
 *               latch for an output, the outside level for an input)
 *   directions  read: one character per line, 'i' or 'o'
 *   error       read/write an errno number; when not 0, every callback that
 *               an I2C expander would have to talk to the bus for fails with
 *               it (set cannot report errors, so writes are dropped)
 *   registered  read/write 1 or 0: register or unregister the chip
 *   irq         read/write 1 or 0: whether the chip has its interrupt; at 0
 *               it refuses edge detection (gpiod_to_irq fails) and raises
 *               no more edges on lines requested before, as if its INT wire
 *               were cut. A chip named in "noirq" never has one.
 *
 * Each chip but those named in "noirq" has an interrupt controller: a change
 * of an input's outside level through "pull" raises the line's interrupt
 * (nested and threaded, as an I2C expander's handler does it) when its
 * trigger asks for that edge, so requests with edge detection get real
 * kernel edge events.
 *
 * A chip that is registered again starts like a freshly probed expander: all
 * lines inputs, latches 0. The outside levels stay as they were.
 */
#include <linux/bitmap.h>
#include <linux/debugfs.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/gpio/driver.h>
#include <linux/irq.h>
#include <linux/irqdomain.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/uaccess.h>

#define VMGPIO_MAX_CHIPS 16
#define VMGPIO_MAX_LINES 64

static char *labels[VMGPIO_MAX_CHIPS] = { "1-0020", "1-0021" };
static int nlabels = 2;
module_param_array(labels, charp, &nlabels, 0444);
MODULE_PARM_DESC(labels, "labels of the expander-like chips, e.g. 1-0020,1-0021");

static int lines[VMGPIO_MAX_CHIPS];
static int nlines;
module_param_array(lines, int, &nlines, 0444);
MODULE_PARM_DESC(lines, "line count of each expander-like chip (default 64)");

static int placeholders = 4;
module_param(placeholders, int, 0444);
MODULE_PARM_DESC(placeholders, "placeholder chips registered before the expanders");

static int placeholder_lines = 32;
module_param(placeholder_lines, int, 0444);
MODULE_PARM_DESC(placeholder_lines, "line count of each placeholder chip");

static char *noirq[2 * VMGPIO_MAX_CHIPS];
static int nnoirq;
module_param_array(noirq, charp, &nnoirq, 0444);
MODULE_PARM_DESC(noirq, "labels of chips without an interrupt, e.g. board3");

static int idle_level = 1;
module_param(idle_level, int, 0444);
MODULE_PARM_DESC(idle_level, "outside level of every line at load (pull-ups: 1)");

struct vmgpio_chip {
	struct gpio_chip gc;
	char label[32];
	unsigned int ngpio;
	bool sleeps;
	/* Guards the line state below; the callbacks may sleep, so a mutex. */
	struct mutex lock;
	DECLARE_BITMAP(is_output, VMGPIO_MAX_LINES);
	DECLARE_BITMAP(latch, VMGPIO_MAX_LINES);
	DECLARE_BITMAP(outside, VMGPIO_MAX_LINES);
	int error;
	/* Interrupts: which lines are unmasked and which edges they trigger on. */
	bool has_irq;
	bool irq_cut;
	DECLARE_BITMAP(irq_enabled, VMGPIO_MAX_LINES);
	DECLARE_BITMAP(irq_rising, VMGPIO_MAX_LINES);
	DECLARE_BITMAP(irq_falling, VMGPIO_MAX_LINES);
	int (*gpiolib_to_irq)(struct gpio_chip *gc, unsigned int offset);
	/* Serialises register/unregister; never held inside a callback. */
	struct mutex reg_lock;
	bool registered;
	struct dentry *dir;
};

static struct vmgpio_chip *chips[2 * VMGPIO_MAX_CHIPS];
static int nchips;
static struct dentry *debug_root;

static struct vmgpio_chip *to_vc(struct gpio_chip *gc)
{
	return container_of(gc, struct vmgpio_chip, gc);
}

static int line_level(struct vmgpio_chip *vc, unsigned int offset)
{
	return test_bit(offset, vc->is_output) ? test_bit(offset, vc->latch)
					       : test_bit(offset, vc->outside);
}

static int vmgpio_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	struct vmgpio_chip *vc = to_vc(gc);
	int out;

	mutex_lock(&vc->lock);
	out = test_bit(offset, vc->is_output);
	mutex_unlock(&vc->lock);
	return out ? GPIO_LINE_DIRECTION_OUT : GPIO_LINE_DIRECTION_IN;
}

static int vmgpio_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	struct vmgpio_chip *vc = to_vc(gc);
	int ret;

	mutex_lock(&vc->lock);
	ret = -vc->error;
	if (!ret)
		clear_bit(offset, vc->is_output);
	mutex_unlock(&vc->lock);
	return ret;
}

static int vmgpio_direction_output(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct vmgpio_chip *vc = to_vc(gc);
	int ret;

	mutex_lock(&vc->lock);
	ret = -vc->error;
	if (!ret) {
		assign_bit(offset, vc->latch, value);
		set_bit(offset, vc->is_output);
	}
	mutex_unlock(&vc->lock);
	return ret;
}

static int vmgpio_get(struct gpio_chip *gc, unsigned int offset)
{
	struct vmgpio_chip *vc = to_vc(gc);
	int ret;

	mutex_lock(&vc->lock);
	ret = vc->error ? -vc->error : line_level(vc, offset);
	mutex_unlock(&vc->lock);
	return ret;
}

static int vmgpio_get_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	struct vmgpio_chip *vc = to_vc(gc);
	unsigned int offset;
	int ret;

	mutex_lock(&vc->lock);
	ret = -vc->error;
	if (!ret)
		for_each_set_bit(offset, mask, vc->ngpio)
			assign_bit(offset, bits, line_level(vc, offset));
	mutex_unlock(&vc->lock);
	return ret;
}

static void vmgpio_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	struct vmgpio_chip *vc = to_vc(gc);

	mutex_lock(&vc->lock);
	if (!vc->error)
		assign_bit(offset, vc->latch, value);
	mutex_unlock(&vc->lock);
}

static void vmgpio_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	struct vmgpio_chip *vc = to_vc(gc);
	unsigned int offset;

	mutex_lock(&vc->lock);
	if (!vc->error)
		for_each_set_bit(offset, mask, vc->ngpio)
			assign_bit(offset, vc->latch, test_bit(offset, bits));
	mutex_unlock(&vc->lock);
}

static void vmgpio_irq_mask(struct irq_data *d)
{
	struct gpio_chip *gc = irq_data_get_irq_chip_data(d);
	irq_hw_number_t hwirq = irqd_to_hwirq(d);

	clear_bit(hwirq, to_vc(gc)->irq_enabled);
	gpiochip_disable_irq(gc, hwirq);
}

static void vmgpio_irq_unmask(struct irq_data *d)
{
	struct gpio_chip *gc = irq_data_get_irq_chip_data(d);
	irq_hw_number_t hwirq = irqd_to_hwirq(d);

	gpiochip_enable_irq(gc, hwirq);
	set_bit(hwirq, to_vc(gc)->irq_enabled);
}

/* Edges only, like an expander's INT pin reporting input changes. */
static int vmgpio_irq_set_type(struct irq_data *d, unsigned int type)
{
	struct vmgpio_chip *vc = to_vc(irq_data_get_irq_chip_data(d));
	irq_hw_number_t hwirq = irqd_to_hwirq(d);

	if (type & ~IRQ_TYPE_EDGE_BOTH)
		return -EINVAL;
	assign_bit(hwirq, vc->irq_rising, type & IRQ_TYPE_EDGE_RISING);
	assign_bit(hwirq, vc->irq_falling, type & IRQ_TYPE_EDGE_FALLING);
	return 0;
}

static const struct irq_chip vmgpio_irq_chip = {
	.name = "vmgpio",
	.irq_mask = vmgpio_irq_mask,
	.irq_unmask = vmgpio_irq_unmask,
	.irq_set_type = vmgpio_irq_set_type,
	.flags = IRQCHIP_IMMUTABLE | IRQCHIP_SKIP_SET_WAKE,
	GPIOCHIP_IRQ_RESOURCE_HELPERS,
};

/* gpiolib's own lookup, unless the INT wire is cut. */
static int vmgpio_to_irq(struct gpio_chip *gc, unsigned int offset)
{
	struct vmgpio_chip *vc = to_vc(gc);

	if (READ_ONCE(vc->irq_cut))
		return -ENXIO;
	return vc->gpiolib_to_irq(gc, offset);
}

/*
 * Raises the interrupt of input `line` after its outside level went to
 * `level`, if its trigger asks for that edge. Called without vc->lock: the
 * handler reads the line back.
 */
static void vmgpio_raise(struct vmgpio_chip *vc, unsigned int line, int level)
{
	unsigned int irq;

	if (!vc->has_irq || READ_ONCE(vc->irq_cut) || !vc->registered)
		return;
	if (!test_bit(line, vc->irq_enabled))
		return;
	if (!test_bit(line, level ? vc->irq_rising : vc->irq_falling))
		return;
	irq = irq_find_mapping(vc->gc.irq.domain, line);
	if (irq)
		handle_nested_irq(irq);
}

static void vmgpio_setup_irq(struct vmgpio_chip *vc)
{
	struct gpio_irq_chip *girq = &vc->gc.irq;

	bitmap_zero(vc->irq_enabled, VMGPIO_MAX_LINES);
	bitmap_zero(vc->irq_rising, VMGPIO_MAX_LINES);
	bitmap_zero(vc->irq_falling, VMGPIO_MAX_LINES);
	gpio_irq_chip_set_chip(girq, &vmgpio_irq_chip);
	girq->handler = handle_simple_irq;
	girq->default_type = IRQ_TYPE_NONE;
	girq->threaded = true;
}

/* Called with reg_lock held. */
static int vmgpio_register(struct vmgpio_chip *vc)
{
	struct gpio_chip *gc = &vc->gc;
	int ret;

	if (vc->registered)
		return 0;
	mutex_lock(&vc->lock);
	bitmap_zero(vc->is_output, VMGPIO_MAX_LINES);
	bitmap_zero(vc->latch, VMGPIO_MAX_LINES);
	mutex_unlock(&vc->lock);

	/* gpiolib keeps per-registration state in the chip; start clean. */
	memset(gc, 0, sizeof(*gc));
	gc->label = vc->label;
	gc->owner = THIS_MODULE;
	gc->base = -1;
	gc->ngpio = vc->ngpio;
	gc->can_sleep = vc->sleeps;
	gc->get_direction = vmgpio_get_direction;
	gc->direction_input = vmgpio_direction_input;
	gc->direction_output = vmgpio_direction_output;
	gc->get = vmgpio_get;
	gc->get_multiple = vmgpio_get_multiple;
	gc->set = vmgpio_set;
	gc->set_multiple = vmgpio_set_multiple;
	if (vc->has_irq)
		vmgpio_setup_irq(vc);

	ret = gpiochip_add_data(gc, vc);
	if (ret) {
		pr_err("vmgpio: cannot register %s: %d\n", vc->label, ret);
		return ret;
	}
	if (vc->has_irq) {
		vc->gpiolib_to_irq = gc->to_irq;
		gc->to_irq = vmgpio_to_irq;
	}
	vc->registered = true;
	return 0;
}

/* Called with reg_lock held. */
static void vmgpio_unregister(struct vmgpio_chip *vc)
{
	if (!vc->registered)
		return;
	gpiochip_remove(&vc->gc);
	vc->registered = false;
}

static ssize_t bits_read(struct vmgpio_chip *vc, bool directions, char __user *ubuf,
			 size_t count, loff_t *ppos)
{
	char buf[VMGPIO_MAX_LINES + 2];
	unsigned int i;

	mutex_lock(&vc->lock);
	for (i = 0; i < vc->ngpio; i++) {
		if (directions)
			buf[i] = test_bit(i, vc->is_output) ? 'o' : 'i';
		else
			buf[i] = '0' + line_level(vc, i);
	}
	mutex_unlock(&vc->lock);
	buf[i++] = '\n';
	return simple_read_from_buffer(ubuf, count, ppos, buf, i);
}

static ssize_t levels_read(struct file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
	return bits_read(f->private_data, false, ubuf, count, ppos);
}

static ssize_t directions_read(struct file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
	return bits_read(f->private_data, true, ubuf, count, ppos);
}

static ssize_t pull_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vmgpio_chip *vc = f->private_data;
	unsigned int line, level;
	char buf[32] = { 0 };

	if (count >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, count))
		return -EFAULT;
	if (sscanf(buf, "%u %u", &line, &level) != 2 || line >= vc->ngpio || level > 1)
		return -EINVAL;
	bool changed, is_input, answers;

	mutex_lock(&vc->reg_lock);
	mutex_lock(&vc->lock);
	changed = test_bit(line, vc->outside) != level;
	is_input = !test_bit(line, vc->is_output);
	/* A card that does not answer cannot have its input port read. */
	answers = !vc->error;
	assign_bit(line, vc->outside, level);
	mutex_unlock(&vc->lock);
	if (changed && is_input && answers)
		vmgpio_raise(vc, line, level);
	mutex_unlock(&vc->reg_lock);
	return count;
}

static ssize_t int_read(int value, char __user *ubuf, size_t count, loff_t *ppos)
{
	char buf[16];
	int len = scnprintf(buf, sizeof(buf), "%d\n", value);

	return simple_read_from_buffer(ubuf, count, ppos, buf, len);
}

static ssize_t error_read(struct file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vmgpio_chip *vc = f->private_data;
	int error;

	mutex_lock(&vc->lock);
	error = vc->error;
	mutex_unlock(&vc->lock);
	return int_read(error, ubuf, count, ppos);
}

static ssize_t error_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vmgpio_chip *vc = f->private_data;
	int error, ret;

	ret = kstrtoint_from_user(ubuf, count, 0, &error);
	if (ret)
		return ret;
	if (error < 0 || error >= MAX_ERRNO)
		return -EINVAL;
	mutex_lock(&vc->lock);
	vc->error = error;
	mutex_unlock(&vc->lock);
	return count;
}

static ssize_t registered_read(struct file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vmgpio_chip *vc = f->private_data;
	bool registered;

	mutex_lock(&vc->reg_lock);
	registered = vc->registered;
	mutex_unlock(&vc->reg_lock);
	return int_read(registered, ubuf, count, ppos);
}

static ssize_t registered_write(struct file *f, const char __user *ubuf, size_t count,
				loff_t *ppos)
{
	struct vmgpio_chip *vc = f->private_data;
	bool want;
	int ret;

	ret = kstrtobool_from_user(ubuf, count, &want);
	if (ret)
		return ret;
	mutex_lock(&vc->reg_lock);
	if (want)
		ret = vmgpio_register(vc);
	else
		vmgpio_unregister(vc);
	mutex_unlock(&vc->reg_lock);
	return ret ? ret : count;
}

static ssize_t irq_read(struct file *f, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vmgpio_chip *vc = f->private_data;

	return int_read(vc->has_irq && !READ_ONCE(vc->irq_cut), ubuf, count, ppos);
}

static ssize_t irq_write(struct file *f, const char __user *ubuf, size_t count, loff_t *ppos)
{
	struct vmgpio_chip *vc = f->private_data;
	bool want;
	int ret;

	ret = kstrtobool_from_user(ubuf, count, &want);
	if (ret)
		return ret;
	if (want && !vc->has_irq)
		return -ENODEV;
	WRITE_ONCE(vc->irq_cut, !want);
	return count;
}

static const struct file_operations levels_fops = {
	.owner = THIS_MODULE, .open = simple_open, .read = levels_read,
	.llseek = default_llseek,
};
static const struct file_operations directions_fops = {
	.owner = THIS_MODULE, .open = simple_open, .read = directions_read,
	.llseek = default_llseek,
};
static const struct file_operations pull_fops = {
	.owner = THIS_MODULE, .open = simple_open, .write = pull_write,
	.llseek = default_llseek,
};
static const struct file_operations error_fops = {
	.owner = THIS_MODULE, .open = simple_open, .read = error_read,
	.write = error_write, .llseek = default_llseek,
};
static const struct file_operations irq_fops = {
	.owner = THIS_MODULE, .open = simple_open, .read = irq_read,
	.write = irq_write, .llseek = default_llseek,
};
static const struct file_operations registered_fops = {
	.owner = THIS_MODULE, .open = simple_open, .read = registered_read,
	.write = registered_write, .llseek = default_llseek,
};

static bool named_noirq(const char *label)
{
	int i;

	for (i = 0; i < nnoirq; i++)
		if (!strcmp(noirq[i], label))
			return true;
	return false;
}

static int vmgpio_add(const char *label, unsigned int ngpio, bool sleeps)
{
	struct vmgpio_chip *vc;
	int ret;

	if (nchips >= ARRAY_SIZE(chips) || ngpio == 0 || ngpio > VMGPIO_MAX_LINES)
		return -EINVAL;
	vc = kzalloc(sizeof(*vc), GFP_KERNEL);
	if (!vc)
		return -ENOMEM;
	strscpy(vc->label, label, sizeof(vc->label));
	vc->ngpio = ngpio;
	vc->sleeps = sleeps;
	vc->has_irq = !named_noirq(label);
	mutex_init(&vc->lock);
	mutex_init(&vc->reg_lock);
	if (idle_level)
		bitmap_fill(vc->outside, VMGPIO_MAX_LINES);

	mutex_lock(&vc->reg_lock);
	ret = vmgpio_register(vc);
	mutex_unlock(&vc->reg_lock);
	if (ret) {
		kfree(vc);
		return ret;
	}
	chips[nchips++] = vc;

	vc->dir = debugfs_create_dir(vc->label, debug_root);
	debugfs_create_file("levels", 0444, vc->dir, vc, &levels_fops);
	debugfs_create_file("directions", 0444, vc->dir, vc, &directions_fops);
	debugfs_create_file("pull", 0200, vc->dir, vc, &pull_fops);
	debugfs_create_file("error", 0644, vc->dir, vc, &error_fops);
	debugfs_create_file("registered", 0644, vc->dir, vc, &registered_fops);
	debugfs_create_file("irq", 0644, vc->dir, vc, &irq_fops);
	return 0;
}

static void vmgpio_remove_all(void)
{
	/* Drop the control files first so that no write races the teardown. */
	debugfs_remove_recursive(debug_root);
	while (nchips > 0) {
		struct vmgpio_chip *vc = chips[--nchips];

		mutex_lock(&vc->reg_lock);
		vmgpio_unregister(vc);
		mutex_unlock(&vc->reg_lock);
		kfree(vc);
	}
}

static int __init vmgpio_init(void)
{
	char name[32];
	int i, ret = 0;

	if (placeholders < 0 || placeholders > VMGPIO_MAX_CHIPS)
		return -EINVAL;
	debug_root = debugfs_create_dir("vmgpio", NULL);
	for (i = 0; i < placeholders && !ret; i++) {
		snprintf(name, sizeof(name), "board%d", i);
		ret = vmgpio_add(name, placeholder_lines, false);
	}
	for (i = 0; i < nlabels && !ret; i++)
		ret = vmgpio_add(labels[i], i < nlines ? lines[i] : VMGPIO_MAX_LINES, true);
	if (ret)
		vmgpio_remove_all();
	return ret;
}

static void __exit vmgpio_exit(void)
{
	vmgpio_remove_all();
}

module_init(vmgpio_init);
module_exit(vmgpio_exit);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Test-only GPIO chips that behave like I2C expanders");
