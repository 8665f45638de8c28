// SPDX-License-Identifier: GPL-2.0
/*
 * Test board only: a stand-in for the Raspberry Pi kernel's /dev/gpiomem,
 * which Debian's kernels do not have. A platform driver for a device-tree
 * node over the BCM2837 GPIO block (bus 0x7e200000, CPU 0x3f200000, one
 * page), loaded by udev through the node's modalias as a real driver is.
 * It registers a misc device named "gpiomem", so devtmpfs makes
 * /dev/gpiomem root:root 0600 and udev's rules give it its group, and its
 * only file operation maps that page, non-cached, at offset 0.
 *
 * The region is not requested: pinctrl-bcm2835 has claimed the same
 * registers, and both drive them as the Raspberry Pi kernel's drivers do.
 */
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/platform_device.h>

static phys_addr_t window;
static resource_size_t window_size;

static int gpiomem_mmap(struct file* file, struct vm_area_struct* vma) {
  unsigned long size = vma->vm_end - vma->vm_start;

  /* offset 0 only: the page is all there is */
  if (vma->vm_pgoff != 0 || size > PAGE_ALIGN(window_size)) return -EINVAL;
  vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
  return io_remap_pfn_range(vma, vma->vm_start, window >> PAGE_SHIFT, size, vma->vm_page_prot);
}

static const struct file_operations gpiomem_fops = {
    .owner = THIS_MODULE,
    .mmap = gpiomem_mmap,
};

static struct miscdevice gpiomem_misc = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "gpiomem",
    .fops = &gpiomem_fops,
};

static int gpiomem_probe(struct platform_device* pdev) {
  struct resource* res = platform_get_resource(pdev, IORESOURCE_MEM, 0);
  int ret;

  if (!res || !PAGE_ALIGNED(res->start)) return -EINVAL;
  window = res->start;
  window_size = resource_size(res);
  gpiomem_misc.parent = &pdev->dev;
  ret = misc_register(&gpiomem_misc);
  if (!ret) dev_info(&pdev->dev, "gpiomem: %pR\n", res);
  return ret;
}

static int gpiomem_remove(struct platform_device* pdev) {
  misc_deregister(&gpiomem_misc);
  return 0;
}

/* The Raspberry Pi kernel's node for the window (bcm2708-rpi.dtsi), so the
 * package's generator finds it and this module's alias as it finds the
 * real driver's. */
static const struct of_device_id gpiomem_ids[] = {{.compatible = "brcm,bcm2835-gpiomem"}, {}};
MODULE_DEVICE_TABLE(of, gpiomem_ids);

static struct platform_driver gpiomem_driver = {
    .driver =
        {
            .name = "gpiomem-standin",
            .of_match_table = gpiomem_ids,
        },
    .probe = gpiomem_probe,
    .remove = gpiomem_remove,
};
module_platform_driver(gpiomem_driver);

MODULE_DESCRIPTION("test board: /dev/gpiomem over the BCM2837 GPIO block");
MODULE_LICENSE("GPL");
