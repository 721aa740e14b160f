# Sources of core/.
