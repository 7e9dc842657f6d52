#!/usr/bin/env python3
"""The adapter report through the renderer module, read by json.loads and compared with what
vulkaninfo says of the same device; the module is mapped only once the GPU is opened; a driver
list naming an empty file leaves no adapter.

usage: report_test.py DRIVER LVP_ICD_JSON
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

DRIVER, ICD = sys.argv[1], sys.argv[2]


def env_with(icd):
    env = dict(os.environ)
    env["VK_DRIVER_FILES"] = icd
    env.pop("VK_ICD_FILENAMES", None)
    return env


def run_driver(icd):
    out = subprocess.run([DRIVER], env=env_with(icd), capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError(f"driver failed: {out.stderr}")
    return json.loads(out.stdout)


def vulkaninfo(icd):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "device.json")
        env = env_with(icd)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        subprocess.run(["vulkaninfo", "--json", "-o", path], env=env, cwd=tmp,
                       capture_output=True, timeout=120, check=True)
        with open(path) as f:
            return json.load(f)["capabilities"]["device"]


TYPES = {"VK_PHYSICAL_DEVICE_TYPE_OTHER": "Other",
         "VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU": "IntegratedGpu",
         "VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU": "DiscreteGpu",
         "VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU": "VirtualGpu",
         "VK_PHYSICAL_DEVICE_TYPE_CPU": "Cpu"}


def feature_set(formats, name):
    return set(formats[name]["VkFormatProperties"]["optimalTilingFeatures"])


class AdapterReport(unittest.TestCase):
    def test_report_matches_vulkaninfo(self):
        got = run_driver(ICD)
        self.assertNotIn("error", got)
        # Nothing of the GPU is mapped before the first GPU work; then the module and the loader.
        self.assertEqual(got["mapped_before"], [])
        self.assertTrue(any(n.startswith("libvorn-render") for n in got["mapped_after"]))
        self.assertTrue(any(n.startswith("libvulkan") for n in got["mapped_after"]))
        self.assertEqual(got["lost"], 0)
        text = got["report"]
        report = json.loads(text)
        self.assertEqual(list(report), ["backend", "name", "deviceType", "driver", "software",
                                        "maxTexture2d", "maxBufferSize", "rgba16fRenderable",
                                        "rgba16fBlendable", "float32Blendable", "timestampQuery",
                                        "shaderF16", "maxStorageBuffer"])
        info = vulkaninfo(ICD)
        props = info["properties"]
        base = props["VkPhysicalDeviceProperties"]
        limits = base["limits"]
        driver = props["VkPhysicalDeviceDriverProperties"]
        features12 = info["features"]["VkPhysicalDeviceVulkan12Features"]
        half = feature_set(info["formats"], "VK_FORMAT_R16G16B16A16_SFLOAT")
        full = feature_set(info["formats"], "VK_FORMAT_R32G32B32A32_SFLOAT")
        self.assertEqual(report["backend"], "Vulkan")
        self.assertEqual(report["name"], base["deviceName"])
        self.assertEqual(report["deviceType"], TYPES[base["deviceType"]])
        self.assertEqual(report["deviceType"], "Cpu")
        self.assertIs(report["software"], True)
        self.assertTrue(report["name"].lower().startswith("llvmpipe"))
        self.assertEqual(report["driver"], f'{driver["driverName"]} {driver["driverInfo"]}')
        self.assertEqual(report["maxTexture2d"], limits["maxImageDimension2D"])
        self.assertEqual(report["maxBufferSize"],
                         props["VkPhysicalDeviceMaintenance3Properties"]["maxMemoryAllocationSize"])
        self.assertEqual(report["maxStorageBuffer"], limits["maxStorageBufferRange"])
        self.assertEqual(report["rgba16fRenderable"], "VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT" in half)
        self.assertEqual(report["rgba16fBlendable"],
                         "VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT" in half)
        self.assertEqual(report["float32Blendable"],
                         "VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BLEND_BIT" in full)
        self.assertEqual(report["timestampQuery"], bool(limits["timestampComputeAndGraphics"]))
        self.assertEqual(report["shaderF16"], bool(features12["shaderFloat16"]))
        print("adapter report:", text)

    def test_empty_driver_list_leaves_no_adapter(self):
        with tempfile.TemporaryDirectory() as tmp:
            empty = os.path.join(tmp, "empty.json")
            open(empty, "w").close()
            got = run_driver(empty)
        self.assertNotIn("report", got)
        self.assertTrue(got["error"].startswith("нет адаптера: "), got["error"])
        self.assertEqual(got["error"], "нет адаптера: VK_ERROR_INCOMPATIBLE_DRIVER")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
