# Sources of util/.
